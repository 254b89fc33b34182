// What the PyTorch-package and TorchScript suites share: the same imports, download, configuration
// and adapter construction; only the adapter, the sample object and the local file differ.
#pragma once
#include "tests/suite_support.hpp"

#include <functional>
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

inline void define_torch_suite(py::module_ &m, const TorchSuiteSpec &spec) {
    py::options options;
    options.disable_function_signatures();

    tvx::bind_imports(m, {{"TestCase", "unittest", "TestCase"},
                          {"urlretrieve", "urllib.request", "urlretrieve"},
                          {"np", "numpy"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"BaseInferencer", "tarvex.frameworks.base_inferencer", "BaseInferencer"},
                          {spec.adapter_class, spec.adapter_module, spec.adapter_class},
                          {"AbstractInferencerTest", "tests.unit_tests.test_inferencers.test_abstract_inferencer",
                           "AbstractInferencerTest"}});
    py::object contract = m.attr("AbstractInferencerTest");
    m.attr("PUBLIC_MODEL_STORE") = kDefaultPublicModelStore;

    // Module names are read when used, so that a setting or a name replaced on the module counts.
    py::object module = m;
    const std::string adapter = spec.adapter_class, object = spec.sample_object, local_file = spec.local_file;

    tvx::ClassBuilder b(m, spec.class_name, py::make_tuple(contract, m.attr("TestCase")));
    b.def_class("setUpClass", [module, object, local_file](py::object cls) {
        cls.attr("checkpoint_file") = local_file;
        py::object store = module.attr("PUBLIC_MODEL_STORE").attr("rstrip")("/");
        module.attr("urlretrieve")(store + py::str("/" + object), cls.attr("checkpoint_file"));
    }, py::doc(sig_doc("setUpClass", "cls").c_str()));
    b.def("setUp", [module, adapter](py::object self) {
        module.attr("AbstractInferencerTest").attr("setUp")(self);
        self.attr("inferencer_type") = module.attr(adapter.c_str());
        self.attr("input_dtype") = module.attr("np").attr("float32");
        py::list input_dims;
        input_dims.append(py::make_tuple(3, 224, 224));
        self.attr("input_dims") = input_dims;
        self.attr("try_fetch_input_dimensions") = false;
    }, py::doc(sig_doc("setUp", "self").c_str()));
    b.def("create_inferencer", [module, adapter](py::object self) -> py::object {
        return module.attr(adapter.c_str())(py::arg("checkpoint_file") = self.attr("checkpoint_file"),
                                            py::arg("inference_hardware") = module.attr("InferenceHardware").attr("CPU"),
                                            py::arg("input_dims") = self.attr("input_dims"));
    }, py::doc(sig_doc("create_inferencer", "self").c_str()));
    b.build();

    // The contract class is one of this module's names, and the loader would run it by itself, where
    // every check ends in its missing create_inferencer: a run of this module holds only the suite.
    m.def("load_tests", [module](py::object loader, py::object standard_tests, py::object pattern) {
        py::object suite = loader.attr("suiteClass")();
        py::object contract = module.attr("AbstractInferencerTest");
        std::function<void(py::handle)> keep = [&](py::handle tests) {
            for (auto test : tests) {
                if (py::isinstance(test, tvx::import_from("unittest", "TestSuite")))
                    keep(test);
                else if (!py::type::of(test).is(contract))
                    suite.attr("addTest")(test);
            }
        };
        keep(standard_tests);
        return suite;
    }, py::arg("loader"), py::arg("standard_tests"), py::arg("pattern"),
       py::doc(sig_doc("load_tests", "loader, standard_tests, pattern").c_str()));
}

}  // namespace tests
