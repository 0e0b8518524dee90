import numpy as np
import pytest

from ombrin_lintra.data.tiling import chip_to_parent


@pytest.mark.parametrize("x0,y0,scale,expected", [
    (0, 0, 1.0, [[1, 2], [3, 4]]),
    (10, 20, 1.0, [[11, 22], [13, 24]]),
    (10, 20, 2.0, [[12, 24], [16, 28]]),
    (0.5, -1, 0.5, [[1.0, 0.0], [2.0, 1.0]]),
])
def test_chip_to_parent(x0, y0, scale, expected):
    out = chip_to_parent([[1, 2], [3, 4]], x0, y0, scale)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, expected)
    assert chip_to_parent(np.zeros((0, 2)), x0, y0, scale).shape == (0, 2)
