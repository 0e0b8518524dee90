"""Network-module classes and functions defined from C++ show Python's names to a user."""

import pydoc

import pytest

from ombrin_lintra.losses import heatcrit, vertcrit
from ombrin_lintra.models import gridspot, heads

CLASSES = [gridspot._Head, gridspot.LintraCenterNet, heatcrit.CenterNetPolylineLoss, heads.MLP,
           heads.ClassHead, heads.PointHead, heads.LineHeatmapHead]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_constructor_is_named_init(cls):
    assert cls.__init__.__name__ == "__init__"
    assert cls.__init__.__qualname__.endswith(".__init__")
    assert cls.__init__.__doc__.startswith("__init__(self")
    with pytest.raises(TypeError) as exc:
        cls(1, 2, 3, 4, 5, 6, 7, 8)
    assert str(exc.value).startswith("__init__(): incompatible function arguments")
    text = pydoc.render_doc(cls)
    assert "__init__(self" in text and "_cpp_method" not in text


def _functions():
    for module in (gridspot, heatcrit, vertcrit, heads):
        for name, obj in vars(module).items():
            if type(obj).__name__ == "builtin_function_or_method":
                yield pytest.param(obj, id=f"{module.__name__}.{name}")
    for cls in CLASSES:
        for name in ("__init__", "forward", "decode"):
            if name in vars(cls):
                yield pytest.param(vars(cls)[name], id=f"{cls.__qualname__}.{name}")


@pytest.mark.parametrize("fn", list(_functions()))
def test_signatures_name_python_types(fn):
    assert "at::Tensor" not in fn.__doc__
