"""Native-format writer: directory chain, the call of LintraDoc.save, the returned path."""

from pathlib import Path

import numpy as np
import pytest

from ombrin_lintra.data.lintra_json import LintraAnnotation, LintraDoc, LintraImage
from ombrin_lintra.infer.writers import lintra as L


class RecordingDoc:
    def __init__(self, fail=False):
        self.calls = []
        self.fail = fail

    def save(self, *args, **kwargs):
        self.calls.append((args, kwargs, args[0].parent.is_dir()))
        if self.fail:
            raise RuntimeError("disk on fire")
        return "ignored"


@pytest.mark.parametrize("kwargs, indent", [({}, None), ({"indent": 2}, 2), ({"indent": None}, None)])
def test_save_gets_path_and_indent_keyword(tmp_path, kwargs, indent):
    doc = RecordingDoc()
    target = tmp_path / "a" / "b" / "doc.json"
    result = L.write_lintra(doc, str(target), **kwargs)
    assert isinstance(result, Path) and result == target
    assert doc.calls == [((target,), {"indent": indent}, True)]


def test_relative_path_is_returned_unchanged(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = L.write_lintra(RecordingDoc(), "out/doc.json")
    assert result == Path("out/doc.json") and not result.is_absolute()


def test_directories_stay_when_save_fails(tmp_path):
    with pytest.raises(RuntimeError, match="disk on fire"):
        L.write_lintra(RecordingDoc(fail=True), tmp_path / "x" / "y" / "d.json")
    assert (tmp_path / "x" / "y").is_dir()
    assert list((tmp_path / "x" / "y").iterdir()) == []


def test_real_document_round_trip(tmp_path):
    doc = LintraDoc([LintraImage(1, "a.tif", 10, 20)],
                    [LintraAnnotation(1, 1, 2, np.array([[1.0, 2.0], [3.0, 4.0]]), score=0.5)],
                    [{"id": 2, "name": "road"}])
    path = L.write_lintra(doc=doc, out_path=tmp_path / "n" / "doc.json", indent=2)
    assert path.read_text().startswith("{\n  ")
    back = LintraDoc.load(path)
    assert back.annotations[0].points.tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert back.annotations[0].score == 0.5 and back.categories == [{"id": 2, "name": "road"}]


def test_module_surface():
    assert L.__all__ == ["write_lintra"]
    assert L.LintraDoc is LintraDoc and L.Path is Path
