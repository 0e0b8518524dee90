"""Tests mirror the package: tests/python/models/test_gridspot.py tests
ombrin_lintra.models.gridspot. pytest puts this folder on sys.path, so the tests in every
sub-folder import the shared helpers here (procenv, plain_heatcrit) by name."""
