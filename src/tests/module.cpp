// The `tests` extension module: the one table of its submodules, each named by the namespace that
// holds its `define` (`tests::a::b` is the module `tests.a.b`, in src/tests/a/b.cpp); the packages between are
// implied, and the package's own body is `define` of the top namespace (src/<name>/__init__.cpp).
#include "core/package.hpp"

#define TESTS_MODULES(X) \
    X(tests::tarvex_tool::main) \
    X(tests::tarvex_tool::tarvex_tool_benchmarker) \
    X(tests::tarvex_tool::tarvex_tool_logger) \
    X(tests::tarvex_tool::tarvex_tool_parser) \
    X(tests::tarvex_tool::tarvex_tool_plotter) \
    X(tests::tarvex_tool::tarvex_tool_regressor) \
    X(tests::tarvex_tool::tarvex_tool_slacker) \
    X(tests::test_utils::coco_utils) \
    X(tests::e2e_tests::test_tarvex_manager) \
    X(tests::installation_tests::test_tarvex_installation) \
    X(tests::installation_tests::run_tests_in_venv) \
    X(tests::test_utils::downloads_helpers) \
    X(tests::test_utils::onnx_to_openvino) \
    X(tests::test_utils::onnx_to_trt) \
    X(tests::unit_tests::test_inferencers::test_abstract_inferencer) \
    X(tests::unit_tests::test_inferencers::test_coreml_inferencer) \
    X(tests::unit_tests::test_inferencers::test_keras_inferencer) \
    X(tests::unit_tests::test_inferencers::test_onnx_inferencer) \
    X(tests::unit_tests::test_inferencers::test_openvino_inferencer) \
    X(tests::unit_tests::test_inferencers::test_pytorch_inferencer) \
    X(tests::unit_tests::test_inferencers::test_tensorflow_inferencer) \
    X(tests::unit_tests::test_inferencers::test_tflite_inferencer) \
    X(tests::unit_tests::test_inferencers::test_torchscript_inferencer) \
    X(tests::unit_tests::test_inferencers::test_trt_inferencer) \
    X(tests::unit_tests::test_model_benchmarks_print) \
    X(tests::tarvex_test_suite) \
    X(tests::tarvex_installation_test_suite) \
    X(tests::tarvex_openvino_test_suite)

TVX_PACKAGE_MODULE(tests, TESTS_MODULES)
