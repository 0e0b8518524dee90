"""ombrin_lintra.utils"""
