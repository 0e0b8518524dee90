"""ombrin_lintra.infer.writers"""
