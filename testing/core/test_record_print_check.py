"""The benchmark record print check, run as the unit-test framework runs it."""
import io
import unittest

from tests.unit_tests import test_model_benchmarks_print as print_check


def run():
    stream = io.StringIO()
    suite = unittest.TestLoader().loadTestsFromTestCase(print_check.TestModelBenchmarks)
    return unittest.TextTestRunner(stream=stream, verbosity=2).run(suite), stream.getvalue()


def test_the_record_keeps_its_values_and_prints_them(capsys):
    result, report = run()
    assert result.wasSuccessful() and result.testsRun == 1, report
    out = capsys.readouterr().out
    assert '    "throughput": "29.68 fps",\n' in out
    assert '    "batch_inf_time_variance": "24.90 ms",\n' in out
    assert out.startswith("<ModelBenchmarks: {\n    \"batch_size\": 1,\n")


def test_a_record_that_prints_its_figures_otherwise_fails(monkeypatch, capsys):
    class Unrounded(print_check.ModelBenchmarks):
        def __str__(self):
            return super().__str__().replace("29.68 fps", "29.684499430628303 fps")

    monkeypatch.setattr(print_check, "ModelBenchmarks", Unrounded)
    result, report = run()
    assert len(result.failures) == 1, report
