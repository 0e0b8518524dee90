"""ombrin_lintra.models"""
