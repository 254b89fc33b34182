// What the PyTorch-package and TorchScript suites share: the same imports, download, configuration
// and adapter construction; only the adapter, the sample object and the local file differ.
#pragma once
#include "tests/unit_tests/test_inferencers/framework_suite.hpp"

namespace tests {

struct TorchSuiteSpec {
    const char *class_name;     // the suite class
    const char *adapter_module;
    const char *adapter_class;
    const char *sample_object;  // object name at the root of the public model store
    const char *local_file;     // the class attribute checkpoint_file
};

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
    m.attr("PUBLIC_MODEL_STORE") = framework_suite::kPublicModelStore;

    framework_suite::Suite(here, spec.class_name, spec.adapter_class)
        .sample(spec.sample_object, spec.local_file)
        .inputs({3, 224, 224})
        .set("try_fetch_input_dimensions", false)
        .define(m.attr("TestCase"));
}

}  // namespace tests
