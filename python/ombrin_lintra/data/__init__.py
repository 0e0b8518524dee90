"""ombrin_lintra.data"""
