// What the PyTorch-package and TorchScript suites share: the same imports, download, configuration
// and adapter construction; only the adapter, the sample object and the local file differ.
#pragma once
#include "core/pyhelpers.hpp"

#include <string>

namespace tests {

// The public model store, the base address to which a suite appends its sample's object name. The
// project's own test run points it at a local server.
constexpr const char *kDefaultPublicModelStore = "https://models.tarvex.example/public";

struct TorchSuiteSpec {
    const char *class_name;     // the suite class
    const char *adapter_module;
    const char *adapter_class;
    const char *sample_object;  // object name at the root of the public model store
    const char *local_file;     // the class attribute checkpoint_file
};

// Adds to `suite` every check of `tests` (nested suites included) that is not one of the contract
// class itself.
inline void add_suite_checks(py::handle suite, py::handle tests, py::handle contract, py::handle nested) {
    for (auto test : tests) {
        if (py::isinstance(test, nested))
            add_suite_checks(suite, test, contract, nested);
        else if (!py::type::of(test).is(contract))
            suite.attr("addTest")(test);
    }
}

// The contract class is one of the suite module's names, and the loader would run it by itself,
// where every check ends in its missing create_inferencer: a run of the module holds only the suite.
inline py::object load_suite_tests(const tvx::Module &here, py::object loader, py::object standard_tests) {
    py::object suite = loader.attr("suiteClass")();
    add_suite_checks(suite, standard_tests, here("AbstractInferencerTest"), tvx::import_from("unittest", "TestSuite"));
    return suite;
}

// Binds the suite module's imports and builds its suite class and `load_tests`, in the module `here`
// holds. Module names are read when used, so that a setting or a name replaced on the module counts.
inline void define_torch_suite(tvx::Module &here, py::module_ &m, const TorchSuiteSpec &spec) {
    tvx::bind_imports(m, {{"TestCase", "unittest", "TestCase"},
                          {"urlretrieve", "urllib.request", "urlretrieve"},
                          {"np", "numpy"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {spec.adapter_class, spec.adapter_module, spec.adapter_class},
                          {"AbstractInferencerTest", "tests.unit_tests.test_inferencers.test_abstract_inferencer",
                           "AbstractInferencerTest"}});
    here.hold(m);
    m.attr("PUBLIC_MODEL_STORE") = kDefaultPublicModelStore;

    const std::string adapter = spec.adapter_class, object = spec.sample_object, local_file = spec.local_file;
    tvx::ClassBuilder b(m, spec.class_name, py::make_tuple(m.attr("AbstractInferencerTest"), m.attr("TestCase")));
    b.def_class("setUpClass", [&here, object, local_file](py::object cls) {
        cls.attr("checkpoint_file") = local_file;
        py::object store = here("PUBLIC_MODEL_STORE").attr("rstrip")("/");
        here("urlretrieve")(store + py::str("/" + object), cls.attr("checkpoint_file"));
    });
    b.def("setUp", [&here, adapter](py::object self) {
        here("AbstractInferencerTest").attr("setUp")(self);
        self.attr("inferencer_type") = here(adapter.c_str());
        self.attr("input_dtype") = here("np").attr("float32");
        py::list input_dims;
        input_dims.append(py::make_tuple(3, 224, 224));
        self.attr("input_dims") = input_dims;
        self.attr("try_fetch_input_dimensions") = false;
    });
    b.def("create_inferencer", [&here, adapter](py::object self) -> py::object {
        return here(adapter.c_str())(py::arg("checkpoint_file") = self.attr("checkpoint_file"),
                                     py::arg("inference_hardware") = here("InferenceHardware").attr("CPU"),
                                     py::arg("input_dims") = self.attr("input_dims"));
    });
    b.build();

    here.def("load_tests", [&here](py::object loader, py::object standard_tests, py::object) {
        return load_suite_tests(here, loader, standard_tests);
    }, py::arg("loader"), py::arg("standard_tests"), py::arg("pattern"));
}

}  // namespace tests
