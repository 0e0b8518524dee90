"""ombrin_lintra.infer"""
