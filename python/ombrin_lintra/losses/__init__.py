"""ombrin_lintra.losses"""
