"""How closely OpenVINO's CPU plugin can match a float32 reference on this machine.

On a CPU with native bfloat16 arithmetic (AMX, AVX-512 BF16) the plugin runs float32 models in
bfloat16 unless told otherwise, and the library loads models with the plugin's own defaults. Its results
then differ from a float32 reference by a few parts in a thousand of the values involved, so comparisons
with such a reference widen to that; elsewhere they keep the tolerance the test asked for.
"""
import functools

BFLOAT16_TOLERANCE = 2e-2


@functools.lru_cache(maxsize=None)
def runs_in_bfloat16():
    import openvino.runtime as ov
    return ov.Core().get_property("CPU", "INFERENCE_PRECISION_HINT") == ov.Type.bf16


def tolerance(rtol=1e-7, atol=0.0):
    """Keyword arguments for numpy's allclose and assert_allclose."""
    if runs_in_bfloat16():
        return {"rtol": max(rtol, BFLOAT16_TOLERANCE), "atol": max(atol, BFLOAT16_TOLERANCE)}
    return {"rtol": rtol, "atol": atol}
