import korvoquestnes_vantra as kvq
from korvoquestnes_vantra import _korvoquestnes_vantra as ext


def test_picture_geometry_constants():
    assert (kvq.NES_WIDTH, kvq.NES_HEIGHT) == (256, 240)
    assert (kvq.VISIBLE_FRAME_WIDTH, kvq.VISIBLE_FRAME_HEIGHT) == (240, 224)
    for name in ("NES_WIDTH", "NES_HEIGHT", "VISIBLE_FRAME_WIDTH", "VISIBLE_FRAME_HEIGHT"):
        assert type(getattr(ext, name)) is int
