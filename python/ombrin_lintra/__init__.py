"""ombrin_lintra: detection of polylines with a category in raster and georeferenced images."""

__version__ = "0.1.0"
