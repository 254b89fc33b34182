// tests.unit_tests.test_inferencers.test_abstract_inferencer: the contract every framework adapter
// is held to. A framework suite derives from AbstractInferencerTest, downloads its sample model in
// setUpClass, configures the checks in setUp and builds its adapter in create_inferencer.
#include "tests/suite_support.hpp"

#include <string>

namespace tests::unit_tests::test_inferencers::test_abstract_inferencer {
namespace {

// Builds a Python test-case class whose checks run against the adapter a derived suite supplies
// through create_inferencer or inferencer_type. define binds the imported names on the module,
// then adds the output-layout enum, the context manager that swaps input dimensions, and the class
// itself. setUp puts default settings on the test object, a derived suite overrides them
// afterwards, and the checks read them to choose what to run and what to expect. The checks share
// two things: this module handle, through which names are looked up when a check runs, and the
// library's BENCHMARK_DURATION, which set_up changes and tear_down_class puts back.
tvx::Module here;

// The layout of a method's documentation text in the class body.
std::string method_doc(const char *text) { return std::string("\n        ") + text + "\n        "; }

// The benchmark duration in force before a suite class's first check, kept on that class.
const char *const kSavedDuration = "_AbstractInferencerTest__benchmark_duration_before";

// A copy of a prediction result that the adapter's next call cannot change (adapters may hand out
// their own output buffers and refill them on the next call).
py::object snapshot(py::handle outputs) { return tvx::import("copy").attr("deepcopy")(outputs); }

// Exact equality of two prediction results: lists (or tuples) and mappings output by output,
// anything else as NumPy's array_equal sees it.
bool exactly_equal(py::handle a, py::handle b) {
    // Being a sequence is what counts, not which kind: [a, b] and (a, b) compare equal if their
    // items do. A sequence against a mapping matches neither branch and goes to array_equal.
    const bool seq_a = PyList_Check(a.ptr()) || PyTuple_Check(a.ptr());
    const bool seq_b = PyList_Check(b.ptr()) || PyTuple_Check(b.ptr());
    if (seq_a && seq_b) {
        // Checked first so that index i is valid in both sequences below.
        if (py::len(a) != py::len(b)) return false;
        for (size_t i = 0; i < py::len(a); ++i)
            if (!exactly_equal(a[py::int_(i)], b[py::int_(i)])) return false;
        return true;
    }
    if (PyDict_Check(a.ptr()) && PyDict_Check(b.ptr())) {
        py::dict da = py::reinterpret_borrow<py::dict>(a), db = py::reinterpret_borrow<py::dict>(b);
        if (py::len(da) != py::len(db)) return false;
        // With equal sizes, finding each key of one mapping in the other proves the key sets are
        // the same, so one pass is enough and key order plays no part. {x, y} against {x, z} fails
        // at y.
        for (auto item : da)
            if (!db.contains(item.first) || !exactly_equal(item.second, db[item.first])) return false;
        return true;
    }
    // No tolerance applies here, unlike validate_outputs: a different shape or a single differing
    // value gives false, and so does a NaN, which array_equal does not count as equal to itself by
    // default.
    return tvx::truthy(here("np").attr("array_equal")(a, b));
}

// Chooses by truth value, so a static batch size of None or 0 falls back to the default. With
// set_up's values (None and 3) the result is 3; a suite that sets 8 gets 8.
py::object batch_size_to_use(py::object self) {
    py::object static_batch_size = self.attr("static_batch_size");
    return tvx::truthy(static_batch_size) ? static_batch_size : py::object(self.attr("default_batch_size"));
}

// np.<fill>((batch,) + input_dims[0]).astype(input_dtype)
py::object input_batch(py::object self, const char *fill, long batch) {
    // Prepends the batch axis to the first input's per-sample shape: batch 3 with (3, 224, 224)
    // gives (3, 3, 224, 224). The per-sample shape has to be a tuple, as Python does not add a
    // list to one.
    py::object shape = py::make_tuple(batch) + self.attr("input_dims")[py::int_(0)];
    return here("np").attr(fill)(shape).attr("astype")(self.attr("input_dtype"));
}

// Returns the result as a tuple of exactly two items, so that a caller can index 0 and 1 without a
// check of its own. Any other count raises the ValueError that Python's own unpacking would.
py::object unpack_pair(py::object result) {
    py::tuple values(result);  // as `a, b = result` takes any iterable of two
    if (values.size() > 2) tvx::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (values.size() < 2)
        tvx::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(values.size()) + ")");
    return std::move(values);
}

// Gives the settings their defaults before a test method runs; a derived suite calls this first
// and then sets its own values, since the other order would wipe them. input_dtype and input_dims
// start as None and must be filled in, because checks such as forward_pass index input_dims[0].
// checkpoint_file and inferencer_type get no default here, so the suite has to provide them.
void set_up(py::object self) {
    self.attr("default_batch_size") = 3;
    self.attr("input_dtype") = py::none();
    self.attr("input_dims") = py::none();
    self.attr("static_batch_size") = py::none();
    self.attr("try_fetch_input_dimensions") = true;
    self.attr("test_keyword_arguments_inputs_for_inference") = false;
    // A new dict per call, so entries a suite adds for one test do not carry over into the next.
    self.attr("predict_keyword_arguments") = py::dict();
    self.attr("try_fetch_static_batch_size") = true;
    self.attr("output_type") = here("OutputType").attr("ORDERED");
    self.attr("forward_pass_supported") = false;
    self.attr("test_infer_framework_from_checkpoint") = true;
    py::object library = here("base_inferencer");
    // The previous duration is put back when the suite class finishes (tearDownClass), so that no
    // later benchmark in the process runs with the suites' duration.
    py::object cls = py::type::of(self);
    // setUp runs once per test, and from the second test on the library already holds 5.0; saving
    // again would lose the real value. The class's own __dict__ is consulted, because an ordinary
    // attribute lookup would also find a value saved on a parent suite class.
    if (!cls.attr("__dict__").contains(kSavedDuration)) py::setattr(cls, kSavedDuration, library.attr("BENCHMARK_DURATION"));
    // Set on the library module itself, so it applies to the whole process until tear_down_class
    // runs. A suite with its own tearDownClass has to call this one too.
    library.attr("BENCHMARK_DURATION") = 5.0;
}

// Undoes set_up's change once the class is finished. If setUp did not run, for example because all
// tests were skipped, there is no saved value and the duration is left alone.
void tear_down_class(py::object cls) {
    if (cls.attr("__dict__").contains(kSavedDuration)) {
        here("base_inferencer").attr("BENCHMARK_DURATION") = cls.attr(kSavedDuration);
        // Removing the saved value lets a second run of the same class in this process save the
        // duration in force at that time.
        py::delattr(cls, kSavedDuration);
    }
    // Clears the temporary files that earlier urlretrieve calls may have left behind.
    here("urlcleanup")();
}

// Compares two results in the layout the suite declared in output_type. expected_outputs may be
// None in the DICT layout, where just the kinds of the outputs are then checked; in the ORDERED
// layout None fails the list assertion.
void validate_outputs(py::object self, py::object outputs, py::object expected_outputs) {
    py::object output_type = self.attr("output_type");
    py::object OutputType = here("OutputType");
    py::object ndarray = here("np").attr("ndarray");
    py::object assert_allclose = here("np").attr("testing").attr("assert_allclose");
    py::object list = tvx::builtin("list"), dict = tvx::builtin("dict");
    // OutputType members are also strings, so a suite that sets the plain text "ordered" lands in
    // this branch as well.
    if (output_type.equal(OutputType.attr("ORDERED"))) {
        self.attr("assertIsInstance")(outputs, list);
        self.attr("assertIsInstance")(expected_outputs, list);
        // an output missing from either result fails, rather than shortening the comparison
        self.attr("assertEqual")(py::len(outputs), py::len(expected_outputs));
        for (size_t i = 0; i < py::len(outputs); ++i) {
            py::object output = outputs[py::int_(i)], expected = expected_outputs[py::int_(i)];
            self.attr("assertIsInstance")(output, ndarray);
            self.attr("assertIsInstance")(expected, ndarray);
            // NumPy adds its default relative tolerance of 1e-7 to the absolute one: for an
            // expected value of 100 the allowed difference is 1e-4 + 1e-5 = 1.1e-4. NaNs at the
            // same positions count as equal here, unlike in exactly_equal.
            assert_allclose(output, expected, py::arg("atol") = 1e-4);
        }
    } else if (output_type.equal(OutputType.attr("DICT"))) {
        // Must come before the loop: reinterpret_borrow does not check the type, so this assertion
        // is what keeps anything but a dict from being iterated as one.
        self.attr("assertIsInstance")(outputs, dict);
        for (auto item : py::reinterpret_borrow<py::dict>(outputs)) {
            py::object name = py::reinterpret_borrow<py::object>(item.first);
            py::object output = py::reinterpret_borrow<py::object>(item.second);
            self.attr("assertIsInstance")(output, ndarray);
            if (expected_outputs.is_none()) continue;
            // Asserted before the lookup so that an unexpected output name is reported as a test
            // failure and not as a KeyError.
            self.attr("assertTrue")(expected_outputs.contains(name));
            py::object expected = expected_outputs[name];
            self.attr("assertIsInstance")(expected, ndarray);
            assert_allclose(output, expected, py::arg("atol") = 1e-4);
        }
        // an expected output that the result lacks fails as well
        if (!expected_outputs.is_none())
            for (auto name : expected_outputs) self.attr("assertIn")(name, outputs);
    } else {
        // nothing could be compared: a layout the contract does not know never passes silently
        self.attr("fail")("Unknown output type " + py::repr(output_type).cast<std::string>() +
                          ": the outputs cannot be validated");
    }
}

// ---- construction and introspection

void initialize_without_framework_type(py::object self) {
    // Suites whose adapter cannot be built from the checkpoint path alone turn this flag off.
    // Otherwise the check passes if the constructor accepts that one positional argument without
    // raising.
    if (!tvx::truthy(self.attr("test_infer_framework_from_checkpoint"))) return;
    self.attr("inferencer_type")(self.attr("checkpoint_file"));
}

void initialization_with_default_api(py::object self) {
    // Catches an inferencer_type that is set but empty, such as None. If the attribute is missing
    // altogether, reading it raises AttributeError before this message is reached.
    if (!tvx::truthy(self.attr("inferencer_type")))
        tvx::raise(PyExc_AssertionError, "The test did not define an inferencer class.");
    py::object default_instance = self.attr("inferencer_type")(py::arg("checkpoint_file") = self.attr("checkpoint_file"),
                                                               py::arg("input_dims") = self.attr("input_dims"));
    self.attr("assertIsInstance")(default_instance, here("BaseInferencer"));
}

// Checks that an inferencer without input dimensions refuses to benchmark, then that the
// dimensions it fetches from the model match those it had. Returns the benchmark result obtained
// with the fetched dimensions, or None where can_fetch is false. It is registered with a leading
// underscore because it takes arguments and must not be collected as a test;
// e2e_load_predict_benchmark calls it.
py::object test_fetch_input_dims(py::object self, py::object inferencer, py::object can_fetch,
                                 py::object batch_size) {
    // Read before the block below sets the dimensions to None; inside it there would be nothing
    // left to compare with.
    py::object expected_input_dims = inferencer.attr("input_dims");
    py::object result = py::none();
    tvx::with(here("with_input_dims")(inferencer, py::none()), [&](py::object) {
        assert_raises(self, PyExc_Exception, [&] { inferencer.attr("benchmark")(py::arg("batch_size") = batch_size); });
        py::object fetched_input_dims = inferencer.attr("fetch_model_input_dimensions")();
        if (!tvx::truthy(can_fetch)) {
            self.attr("assertIsNone")(fetched_input_dims);
            // Leaves the lambda, not the method: the swap still ends normally and the method
            // returns None.
            return;
        }
        self.attr("assertIsNotNone")(fetched_input_dims);
        self.attr("assertEqual")(fetched_input_dims, expected_input_dims);
        // The inferencer has no dimensions inside this block, so the fetched ones are assigned to
        // let the benchmark run. Leaving the block puts the earlier ones back in any case.
        inferencer.attr("input_dims") = fetched_input_dims;
        result = inferencer.attr("benchmark")(py::arg("batch_size") = batch_size);
    });
    return result;
}

void inputs_and_outputs_metadata_properties(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    py::object inputs_metadata = inferencer.attr("inputs_metadata");
    py::object outputs_metadata = inferencer.attr("outputs_metadata");
    // The two are joined with Python's +, so they must be sequences of the same kind. Empty
    // metadata passes, as there is nothing to look at.
    for (auto metadata : inputs_metadata + outputs_metadata)
        self.attr("assertIsInstance")(metadata, here("TensorMetadata"));
}

void example_inputs_property(py::object self) {
    if (!tvx::truthy(self.attr("try_fetch_input_dimensions"))) {
        tvx::print("Skipping example inputs property test - try_fetch_input_dimensions is False");
        return;
    }
    py::object inferencer = self.attr("create_inferencer")();
    py::object example_inputs = inferencer.attr("example_inputs");
    // Runs the generated inputs through the model first, so the check covers that the model
    // accepts them as well as their shapes and types.
    py::object inf_res = inferencer.attr("predict")(example_inputs);
    self.attr("assertIsNotNone")(inf_res);
    py::object dims = inferencer.attr("input_dims");
    py::object dtypes = inferencer.attr("fetch_model_input_dtype")();
    py::object default_bs = inferencer.attr("fetch_model_batch_size")();
    // A model without a fixed batch size is expected to get example inputs for one sample:
    // dimensions (3, 224, 224) then mean an array of shape (1, 3, 224, 224).
    if (!tvx::truthy(default_bs)) default_bs = py::int_(1);
    py::object ndarray = here("np").attr("ndarray");
    for (auto triple : tvx::builtin("zip")(example_inputs, dims, dtypes)) {
        py::object x = triple[py::int_(0)], dim = triple[py::int_(1)], dtype = triple[py::int_(2)];
        self.attr("assertIsInstance")(x, ndarray);
        self.attr("assertEqual")(x.attr("shape")[py::int_(0)], default_bs);
        // This is shape[1:], the shape without its batch axis. It is a tuple, so the fetched
        // dimensions must be tuples too; an equal list would fail.
        self.attr("assertEqual")(x.attr("shape")[py::slice(1, PY_SSIZE_T_MAX, 1)], dim);
        self.attr("assertEqual")(x.attr("dtype"), dtype);
    }
}

void get_batch_size(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    // The exact value is compared when the suite names a static batch size and says it can be
    // fetched. In the remaining cases just the kind of the answer is checked.
    if (tvx::truthy(self.attr("try_fetch_static_batch_size")) && !self.attr("static_batch_size").is_none()) {
        self.attr("assertEqual")(inferencer.attr("fetch_model_batch_size")(), self.attr("static_batch_size"));
        return;
    }
    py::object bs = inferencer.attr("fetch_model_batch_size")();
    // Accepts None or another empty answer, a string or an integer, so a model with a dynamic
    // batch axis passes whichever of these its adapter reports.
    const bool ok = !tvx::truthy(bs) || py::isinstance<py::str>(bs) || py::isinstance(bs, tvx::builtin("int"));
    self.attr("assertTrue")(ok);
}

void fetch_input_dtype(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    try {
        py::object input_types = inferencer.attr("fetch_model_input_dtype")();
        for (auto input_dtype : input_types) {
            // Evaluates the full == and tests the truth of its result afterwards. The call returns
            // a new reference, hence reinterpret_steal.
            py::object equal = py::reinterpret_steal<py::object>(
                PyObject_RichCompare(input_dtype.ptr(), self.attr("input_dtype").ptr(), Py_EQ));
            // A null result means the comparison itself raised; the exception object takes over
            // that pending Python error.
            if (!equal) throw py::error_already_set();
            if (!tvx::truthy(equal)) tvx::raise(PyExc_AssertionError);
        }
    } catch (py::error_already_set &e) {
        // An adapter that does not implement fetching the input types passes. The AssertionError
        // for a mismatch does not match this type and goes on to the test runner.
        if (!e.matches(PyExc_NotImplementedError)) throw;
    }
}

// ---- prediction

void e2e_load_predict_benchmark(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    py::object inputs;
    // Inputs come from one of two places: the adapter's own example_inputs, once the fetched
    // dimensions have been shown to work, or dummy inputs built from the suite's input_dims. The
    // second way needs the suite to have set both input_dims and input_dtype.
    if (tvx::truthy(self.attr("try_fetch_input_dimensions"))) {
        py::object result = self.attr("_test_fetch_input_dims")(
            inferencer, py::arg("can_fetch") = self.attr("try_fetch_input_dimensions"), py::arg("batch_size") = 1);
        self.attr("assertTrue")(result);
        self.attr("assertIsNotNone")(inferencer.attr("legend"));
        inputs = inferencer.attr("example_inputs");
    } else {
        py::list converted;
        for (auto x : inferencer.attr("_build_dummy_inputs")(self.attr("input_dims")))
            converted.append(x.attr("astype")(self.attr("input_dtype")));
        inputs = converted;
    }
    py::object clock = here("time").attr("time");
    const int num_forward_passes = 5;
    // Times the five passes below and nothing else; the prediction kept for comparison is made
    // after the clock is read. The figure is printed, not asserted: 0.25 seconds shows as
    // 250.000ms.
    const double start = clock().cast<double>();
    for (int i = 0; i < num_forward_passes; ++i) inferencer.attr("predict")(inputs);
    const double elapsed_ms = (clock().cast<double>() - start) * 1000.0;
    // kept apart from the adapter, which may refill the same buffers on its next call
    py::object outputs = snapshot(inferencer.attr("predict")(inputs));
    tvx::print(py::str("{} forward passes took {:.3f}ms").format(num_forward_passes, elapsed_ms));
    tvx::print("Outputs: " + tvx::str(outputs));
    tvx::print("Testing timed predict...");
    py::object timed = unpack_pair(inferencer.attr("timed_predict")(inputs));
    py::object timed_outputs = timed[py::int_(0)], time_ms = timed[py::int_(1)];
    // Tests truth, so an empty result fails. The result has to be a container such as a list or
    // dict, since a bare array of several elements has no truth value and raises.
    self.attr("assertTrue")(timed_outputs);
    // A measured time of exactly 0.0 fails here, before its type is looked at.
    self.attr("assertTrue")(time_ms);
    self.attr("assertIsInstance")(time_ms, tvx::builtin("float"));
    tvx::print("Timed predict passed");
    // The timed result stands in as the expected one, so under ORDERED both must be lists of equal
    // length. It needs no snapshot, as the adapter does not predict again before the comparison.
    self.attr("validate_outputs")(outputs, timed_outputs);
    py::object static_batch_size = self.attr("static_batch_size");
    py::object batch_size = tvx::truthy(static_batch_size) ? static_batch_size : py::object(self.attr("default_batch_size"));
    // The benchmark result is printed without an assertion; this step fails if the call raises.
    tvx::print(inferencer.attr("benchmark")(py::arg("batch_size") = batch_size));
}

void changing_inputs_dimensions(py::object self) {
    // The check feeds batches of 1, 5 and 8 to the same inferencer, which a model with a fixed
    // batch size cannot take.
    if (!self.attr("static_batch_size").is_none()) {
        tvx::print("The inferencer has defined static_batch_size, skipping the dynamic batch size test.");
        return;
    }
    const int NUMBER_OF_BATCH_SIZE_SWAPS = 23;
    py::object inferencer = self.attr("create_inferencer")();
    py::object np = here("np");
    py::object s = self.attr("input_dims")[py::int_(0)];
    py::object dtype = self.attr("input_dtype");
    py::object inputs1 = np.attr("zeros")(py::make_tuple(1) + s).attr("astype")(dtype);
    py::object inputs2 = np.attr("ones")(py::make_tuple(5) + s).attr("astype")(dtype);
    // Drawn once and reused in all rounds, so the outputs for this batch are expected to repeat.
    py::object inputs3 = np.attr("random").attr("random")(py::make_tuple(8) + s).attr("astype")(dtype);
    py::list outputs1, outputs2, outputs3;
    // The sizes alternate 1, 5, 8, 1, 5, 8 and so on, so consecutive predictions differ in batch
    // size: 69 calls with 68 changes. Running all rounds of one size first would change size just
    // twice.
    for (int i = 0; i < NUMBER_OF_BATCH_SIZE_SWAPS; ++i) {
        outputs1.append(snapshot(inferencer.attr("predict")(inputs1)));
        outputs2.append(snapshot(inferencer.attr("predict")(inputs2)));
        outputs3.append(snapshot(inferencer.attr("predict")(inputs3)));
    }
    self.attr("assertTrue")(tvx::truthy(outputs1) && tvx::truthy(outputs2) && tvx::truthy(outputs3));
    // Starts at 1 because each round is compared with the one before it, which gives 22
    // comparisons for each of the three inputs, within validate_outputs' tolerance.
    for (int i = 1; i < NUMBER_OF_BATCH_SIZE_SWAPS; ++i) {
        self.attr("validate_outputs")(outputs1[i], outputs1[i - 1]);
        self.attr("validate_outputs")(outputs2[i], outputs2[i - 1]);
        self.attr("validate_outputs")(outputs3[i], outputs3[i - 1]);
    }
    tvx::print("Passed.");
}

void forward_pass(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    py::object inputs1 = input_batch(self, "zeros", self.attr("default_batch_size").cast<long>());
    // The flag must agree with the adapter in both directions: while it is false the call has to
    // raise ForwardPassNotImplemented, so an adapter that gains a forward pass fails here until
    // its suite sets the flag. When it is true, the call just has to finish.
    if (!tvx::truthy(self.attr("forward_pass_supported"))) {
        assert_raises(self, here("ForwardPassNotImplemented"), [&] { inferencer.attr("_forward_pass")(inputs1); });
        return;
    }
    inferencer.attr("_forward_pass")(inputs1);
}

void inference_with_keyword_arguments(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    // Built before the flag is read, so a suite must have set input_dims and input_dtype even if
    // it does not use keyword inputs.
    py::object x = input_batch(self, "zeros", 1);
    if (!tvx::truthy(self.attr("test_keyword_arguments_inputs_for_inference"))) return;
    py::dict named = py::dict(self.attr("predict_keyword_arguments"));
    inferencer.attr("predict")(**named);
    self.attr("assertTrue")(inferencer.attr("predict")(**named));
    // Giving the same call positional and named inputs together must be refused with ValueError.
    assert_raises(self, PyExc_ValueError, [&] { inferencer.attr("predict")(x, **named); });
}

void predict_output_equals_call(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    py::object np = here("np");
    py::object x = np.attr("random").attr("random")(py::make_tuple(1) + self.attr("input_dims")[py::int_(0)])
                       .attr("astype")(self.attr("input_dtype"));
    // the first result is copied before the second call, so an adapter that returns the same
    // buffers twice is not compared with itself
    py::object called = snapshot(inferencer(x));
    // Needs no copy, because the inferencer is not called again before the comparison.
    py::object predicted = inferencer.attr("predict")(x);
    // Compared without tolerance: calling the inferencer and calling predict on the same input
    // must give identical values, so an adapter whose results vary slightly between runs fails.
    if (!exactly_equal(called, predicted)) tvx::raise(PyExc_AssertionError);
}

void predict_with_invalid_input_dimensions(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    // A seven-axis array that is meant to fit no model. It is left in NumPy's default float64 and
    // not cast to the suite's input type; any exception from predict satisfies the check.
    py::object x = here("np").attr("ones")(py::make_tuple(2, 1, 1, 4, 1, 23, 423));
    assert_raises(self, PyExc_Exception, [&] { inferencer.attr("predict")(x); });
}

// ---- benchmarking

void benchmark_with_none_input_dimensions(py::object self) {
    py::object batch_size_for_test = batch_size_to_use(self);
    assert_raises(self, here("InputDimensionsNotSpecifiedError"), [&] {
        py::object inferencer = self.attr("create_inferencer")();
        // Both sources of dimensions are emptied, the inferencer's own field here and the argument
        // on the next line, so the benchmark has nothing to fall back on.
        inferencer.attr("_input_dims") = py::none();
        inferencer.attr("benchmark")(py::arg("batch_size") = batch_size_for_test, py::arg("input_dimensions") = py::none());
    });
    // A new inferencer, since the one above was left without dimensions. With the suite's
    // dimensions passed in, the same benchmark has to succeed.
    py::object inferencer = self.attr("create_inferencer")();
    self.attr("assertTrue")(inferencer.attr("benchmark")(py::arg("batch_size") = batch_size_for_test,
                                                         py::arg("input_dimensions") = self.attr("input_dims")));
}

void benchmark_with_warmup_calls(py::object self) {
    py::object batch_size_for_test = batch_size_to_use(self);
    py::object inferencer = self.attr("create_inferencer")();
    // This run passes if it does not raise. The result that is asserted comes from a second, new
    // inferencer benchmarked without the two extra arguments.
    inferencer.attr("benchmark")(py::arg("batch_size") = batch_size_for_test,
                                 py::arg("input_dimensions") = self.attr("input_dims"), py::arg("repetitions") = 20,
                                 py::arg("warmup_calls") = 10);
    py::object second = self.attr("create_inferencer")();
    self.attr("assertTrue")(second.attr("benchmark")(py::arg("batch_size") = batch_size_for_test,
                                                     py::arg("input_dimensions") = self.attr("input_dims")));
}

void benchmark_with_keyword_arguments(py::object self) {
    py::object inferencer = self.attr("create_inferencer")();
    if (!tvx::truthy(self.attr("test_keyword_arguments_inputs_for_inference"))) return;
    py::object batch_size_for_test = batch_size_to_use(self);
    // the suite's named inputs are merged into a call of their own, never changed
    py::object result = tvx::Keywords("benchmark")("batch_size", batch_size_for_test)(
                            "input_dimensions", self.attr("input_dims"))
                            .merge(py::dict(self.attr("predict_keyword_arguments")))
                            .call(inferencer.attr("benchmark"));
    self.attr("assertTrue")(result);
}

// ---- scaffolding

void init_swap(py::object self, py::object inferencer, py::object new_dims) {
    // Just records the arguments; the inferencer is not touched until the block is entered.
    self.attr("inferencer") = inferencer;
    self.attr("new_dims") = new_dims;
}

// Reads the dimensions to restore at entry and not at construction, so nested swaps on one
// inferencer unwind in the right order. They must be read before the assignment, or the new value
// would be saved as the old one.
void enter_swap(py::object self) {
    py::object inferencer = self.attr("inferencer");
    self.attr("previous_dims") = inferencer.attr("input_dims");
    inferencer.attr("input_dims") = self.attr("new_dims");
}

// The previous dimensions are put back also when the block raises; its error passes on.
py::object exit_swap(py::object self, py::args) {
    self.attr("inferencer").attr("input_dims") = self.attr("previous_dims");
    return py::bool_(false);
}

void define_input_dims_swap(py::module_ &m) {
    tvx::ClassBuilder b(m, "_InputDimsSwap", py::tuple());
    b.def("__init__", &init_swap, py::arg("inferencer"), py::arg("new_dims"));
    b.def("__enter__", &enter_swap);
    b.def("__exit__", &exit_swap);
    b.build();
}

// Creating the object changes nothing by itself; the swap happens when it is used in a with block.
py::object with_input_dims(py::object inferencer, py::object new_dims) {
    return here("_InputDimsSwap")(inferencer, new_dims);
}

// Reached where a derived suite has not defined its own create_inferencer, which takes precedence
// over this one.
py::object create_inferencer(py::object) {
    tvx::raise(PyExc_NotImplementedError,
               "Please implement a create_inferencer method for your inferencer test. AbstractInferencerTest cannot be "
               "tested without the derived class implementation.");
}

// Uses Enum's functional form with str mixed in, so members compare equal to their texts. module
// and qualname tell Python where the class lives, which pickling its members relies on. Enum must
// already be bound on the module.
void define_output_type(py::module_ &m) {
    py::list members;
    members.append(py::make_tuple("ORDERED", "ordered"));
    members.append(py::make_tuple("DICT", "dict"));
    m.attr("OutputType") = m.attr("Enum")("OutputType", members, py::arg("module") = m.attr("__name__"),
                                          py::arg("qualname") = "OutputType", py::arg("type") = tvx::builtin("str"));
}

void define_abstract_inferencer_test(py::module_ &m) {
    py::object None = py::none();
    // The bases are read from the module, so define has to bind TestCase and ABC before this runs.
    tvx::ClassBuilder b(m, "AbstractInferencerTest", py::make_tuple(m.attr("TestCase"), m.attr("ABC")));
    b.def("setUp", &set_up);
    b.def_class("tearDownClass", &tear_down_class);
    b.def("create_inferencer", &create_inferencer,
          py::doc("\n        This method should be implemented per inferencer test."
                  "\n        :return: An initialized inferencer to run the tests on.\n        "));
    // The None default allows a call with outputs alone, which is useful in the DICT layout.
    b.def("validate_outputs", &validate_outputs, py::arg("outputs"), py::arg("expected_outputs") = None);
    b.def("test_initialize_without_framework_type", &initialize_without_framework_type);
    b.def("test_initialization_with_default_api", &initialization_with_default_api,
          py::doc(method_doc("Checks that the inference can be initialized using the default tarvex API, passing only "
                             "mandatory values to __init__.").c_str()));
    b.def("_test_fetch_input_dims", &test_fetch_input_dims, py::arg("inferencer"), py::arg("can_fetch") = true,
          py::arg("batch_size") = 1);
    b.def("test_inputs_and_outputs_metadata_properties", &inputs_and_outputs_metadata_properties);
    b.def("test_example_inputs_property", &example_inputs_property);
    b.def("test_benchmark_with_none_input_dimensions_raises_error", &benchmark_with_none_input_dimensions,
          py::doc(method_doc("Test that None as input dimensions raises an error").c_str()));
    b.def("test_benchmark_with_warmup_calls", &benchmark_with_warmup_calls,
          py::doc(method_doc("Tests the benchmark with warmup_calls argument").c_str()));
    b.def("test_predict_with_invalid_input_dimensions_raises_exception", &predict_with_invalid_input_dimensions);
    b.def("test_e2e_load_predict_benchmark", &e2e_load_predict_benchmark,
          py::doc(method_doc("Loads a model, and then runs predict() and benchmark() with the autofetched input "
                             "dimensions and batch size.").c_str()));
    b.def("test_changing_inputs_dimensions_returns_consistent_outputs", &changing_inputs_dimensions,
          py::doc(method_doc("Checks that inference with dynamic batch size works with consistent outputs for the "
                             "same inputs, over time.").c_str()));
    b.def("test_get_batch_size", &get_batch_size);
    b.def("test_fetch_input_dtype", &fetch_input_dtype);
    b.def("test_forward_pass", &forward_pass);
    b.def("test_inference_with_keyword_arguments", &inference_with_keyword_arguments);
    b.def("test_benchmark_with_keyword_arguments", &benchmark_with_keyword_arguments);
    b.def("test_predict_output_equals_call", &predict_output_equals_call);
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    const char *errors = "tarvex.common.exceptions", *base = "tarvex.frameworks.base_inferencer";
    // Comes first because the definitions below read Enum, TestCase and ABC from the module.
    tvx::bind_imports(m, {{"time", "time"},
                          {"ABC", "abc", "ABC"},
                          {"contextmanager", "contextlib", "contextmanager"},
                          {"Enum", "enum", "Enum"},
                          {"TestCase", "unittest", "TestCase"},
                          {"urlcleanup", "urllib.request", "urlcleanup"},
                          {"np", "numpy"},
                          {"base_inferencer", base},
                          {"TensorMetadata", "tarvex.common.data_classes.tensor_metadata", "TensorMetadata"},
                          {"InputDimensionsNotSpecifiedError", errors, "InputDimensionsNotSpecifiedError"},
                          {"ForwardPassNotImplemented", errors, "ForwardPassNotImplemented"},
                          {"BaseInferencer", base, "BaseInferencer"}});
    // Must precede here.def below, and the checks resolve their names through this handle when
    // they run.
    here.hold(m);
    define_output_type(m);
    define_input_dims_swap(m);
    here.def("with_input_dims", &with_input_dims, py::arg("inferencer"), py::arg("new_dims"),
             py::doc("\n    Sets the inferencer's input dimensions to new_dims for the duration of the block and puts the"
                     "\n    previous ones back afterwards.\n    "));
    define_abstract_inferencer_test(m);
}

}  // namespace tests::unit_tests::test_inferencers::test_abstract_inferencer
