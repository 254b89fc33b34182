// What the framework suites of the contract have in common: the model stores they download from, the
// download of a sample, the shapes and named inputs of their configuration, and the module's
// load_tests hook.
#pragma once
#include "core/pyhelpers.hpp"

#include <initializer_list>
#include <string>

namespace tests::framework_suite {

// The base addresses the suites append their sample's object path to (module settings
// PUBLIC_MODEL_STORE and RESEARCH_MODEL_STORE). The project's own test run points them at a local server.
constexpr const char *kPublicModelStore = "https://models.tarvex.example/public";
constexpr const char *kResearchModelStore = "https://models.tarvex.example/research";

// urlretrieve(<store> + "/" + object_path, path), the store setting and urlretrieve read from the
// suite's module at the time of the call; a file already at `path` is replaced.
inline void download(const tvx::Module &here, const char *store_setting, const std::string &object_path,
                     py::handle path) {
    py::object store = here(store_setting).attr("rstrip")("/");
    here("urlretrieve")(store + py::str("/" + object_path), path);
}

// [(d0, d1, ...), ...]: a list of per-sample shapes.
inline py::list shapes(std::initializer_list<std::initializer_list<int>> all) {
    py::list listed;
    for (const auto &dims : all) {
        py::tuple shape(dims.size());
        size_t i = 0;
        for (int d : dims) shape[i++] = py::int_(d);
        listed.append(shape);
    }
    return listed;
}

// [(d0, d1, ...)]: a list holding one per-sample shape.
inline py::list one_shape(std::initializer_list<int> dims) { return shapes({dims}); }

// The per-sample shapes of the research store's five-input decoder, in its input order.
inline py::list decoder_input_dims() {
    return shapes({{243, 30, 40}, {172, 60, 80}, {102, 120, 160}, {64, 240, 320}, {153, 15, 20}});
}

// {name: np.ones((1,) + self.input_dims[0]).astype(self.input_dtype)}, from the configuration just set.
inline py::dict named_ones(const tvx::Module &here, py::handle self, const char *name) {
    py::object shape = py::make_tuple(1) + self.attr("input_dims")[py::int_(0)];
    py::dict named;
    named[name] = here("np").attr("ones")(shape).attr("astype")(self.attr("input_dtype"));
    return named;
}

// The contract's setUp, as the suite's own setUp runs it first.
inline void contract_set_up(const tvx::Module &here, py::handle self) {
    here("AbstractInferencerTest").attr("setUp")(self);
}

// <adapter>(checkpoint_file=self.checkpoint_file, inference_hardware=InferenceHardware.CPU,
// input_dims=self.input_dims): a new adapter on every call, the class read from the module now.
inline py::object adapter_on_cpu(const tvx::Module &here, const char *adapter, py::handle self) {
    return here(adapter)(py::arg("checkpoint_file") = self.attr("checkpoint_file"),
                         py::arg("inference_hardware") = here("InferenceHardware").attr("CPU"),
                         py::arg("input_dims") = self.attr("input_dims"));
}

// Adds the tests of `tests` (suites flattened, in order) to `into`, leaving out those of `left_out`.
inline void add_tests_but(py::handle tests, py::handle left_out, py::handle suite_type, py::handle into) {
    for (auto test : tests) {
        if (py::isinstance(test, suite_type))
            add_tests_but(test, left_out, suite_type, into);
        else if (!py::type::of(test).is(left_out))
            into.attr("addTest")(test);
    }
}

// load_tests(loader, standard_tests, pattern): the contract class is one of the module's names, and
// the loader would run it on its own, where every check ends in its missing create_inferencer; a
// run of the module holds its suite class only.
inline void def_load_tests(const tvx::Module &here) {
    const tvx::Module *module = &here;
    here.def("load_tests", [module](py::object loader, py::object standard_tests, py::object pattern) {
        py::object suite = loader.attr("suiteClass")();
        add_tests_but(standard_tests, (*module)("AbstractInferencerTest"), tvx::import_from("unittest", "TestSuite"),
                      suite);
        return suite;
    }, py::arg("loader"), py::arg("standard_tests"), py::arg("pattern"));
}

}  // namespace tests::framework_suite
