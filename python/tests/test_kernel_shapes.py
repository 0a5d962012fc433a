"""kelvo.kernel with the motion streak, the Airy pattern and the Moffat profile: what every
analytic kernel is, and the refusal of a text that is not written as its form says."""
import numpy as np
import pytest

import kelvo


@pytest.mark.parametrize("text, mirrors", [("motion:9,30", False), ("Airy:3", True), ("moffat:4,2.5", True)])
def test_shape(text, mirrors):
    kernel = kelvo.kernel(text)
    assert kernel.dtype == np.float32 and kernel.ndim == 2
    side = kernel.shape[0]
    assert kernel.shape == (side, side) and side % 2 == 1 and side > 1
    assert (kernel >= 0).all()
    # Each value rounded to float32 once: the sum strays from one by half an ulp a value at most.
    assert abs(kernel.sum(dtype=np.float64) - 1) <= kernel.size * 2.0 ** -24
    offsets = np.arange(side) - side // 2
    assert abs((kernel.sum(axis=0, dtype=np.float64) * offsets).sum()) < 1e-9
    assert abs((kernel.sum(axis=1, dtype=np.float64) * offsets).sum()) < 1e-9
    np.testing.assert_array_equal(kernel, kernel[::-1, ::-1])
    if mirrors:
        np.testing.assert_array_equal(kernel, kernel[:, ::-1])
        np.testing.assert_array_equal(kernel, kernel.T)
    else:
        # 30 degrees goes up to the right: the upper right quarter has the light, the upper left
        # next to none.
        centre = side // 2
        assert kernel[:centre, centre + 1:].sum() > 100 * kernel[:centre, :centre].sum()


REFUSALS = [
    ("motion:9", 'Kernel "motion:9": give the length and the angle, as motion:<length>,<angle>.'),
    ("motion:9,inf", 'Kernel "motion:9,inf": the angle must be a number.'),
    ("airy:-1", 'Kernel "airy:-1": the radius must be between 0 and 100.'),
    ("moffat:4,1", 'Kernel "moffat:4,1": the beta must be greater than 1 and at most 100.'),
]


@pytest.mark.parametrize("text, message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusal(tmp_path, monkeypatch, capfd, text, message):
    monkeypatch.chdir(tmp_path)  # where no file has the text's name
    with pytest.raises(ValueError) as raised:
        kelvo.kernel(text)
    assert message in str(raised.value)
    assert capfd.readouterr().err == ""
