/*
 * Creates the library's exception classes in the given module as one tree under a single base, so
 * that a handler for the base catches them all. A second level groups the ways in which unpacking
 * or finding a saved model can fail. Most classes take whatever arguments the raiser passes. Two
 * are changed after creation so that they carry a fixed message, which replaces both their
 * constructor and the way they are pickled.
 */
#include "core/pyhelpers.hpp"

namespace tarvex::common::exceptions {
namespace {

// The message an instance carries. The docstring given to the class in define has the same wording
// split in two, so a change belongs in both places.
const char *const kInputDimsText =
    "The model's input dimensions were not specified, but they are required for benchmarks inputs "
    "generation. Please specify the input dimensions via 'input_dims' argument.";
const char *const kDetectionText =
    "The framework type could not be automatically inferred from the checkpoint. Please specify the "
    "framework type explicitly, by passing 'framework_type=...' to tarvex.load.";

// A method set on a class after it was made, named as the class body would name it.
void set_method(py::object cls, const char *name, py::object fn) {
    tvx::adopt_member(fn, tvx::str(cls.attr("__qualname__")), name, cls.attr("__module__"));
    cls.attr(name) = fn;
}

// An error whose constructor takes no argument and always carries one fixed text.
void give_fixed_text(py::object cls, py::object base, const char *text) {
    // Copied into the closure below, which lives as long as the class does, so the caller's
    // pointer need not.
    const std::string fixed = text;
    // The parent is captured here instead of being found through super(), so `base` has to be the
    // class's real parent. Its constructor stores the text as the only entry of args, which is
    // what str() shows. Passing an argument when raising the class gives a TypeError.
    set_method(cls, "__init__", tvx::method("__init__", [base, fixed](py::object self) {
        base.attr("__init__")(self, fixed);
    }));
    // Unpickling calls the class with the stored arguments; this constructor takes none.
    set_method(cls, "__reduce__", tvx::method("__reduce__", [](py::object self) {
        // Attributes added to the instance travel as the state; None tells pickle that there is
        // nothing to restore. The message is left out, since calling the constructor sets it
        // again.
        py::object state = py::getattr(self, "__dict__", py::none());
        // The instance's own type is used, so a subclass comes back as itself. A subclass whose
        // constructor needs arguments must supply its own __reduce__, because the empty tuple here
        // would make the call fail.
        return py::make_tuple(py::type::of(self), py::tuple(), state ? state : py::none());
    }));
}

}  // namespace

void define(py::module_ &m) {
    using tvx::docstring;
    // The base is a handle so that both the raw PyExc_Exception and a class made here fit. The
    // returned class is kept only where it serves as a parent or is changed further.
    auto make = [&m](const char *name, py::handle base, const std::string &doc) {
        return tvx::make_exception(m, name, base, doc.c_str());
    };
    // Made first because the classes below derive from it, directly or through
    // FailedToLoadCheckpointError.
    py::object base = make("TarvexError", PyExc_Exception, docstring({"A base class for all the library's exceptions."}));
    make("InputTypeError", base, docstring({"Inputs are passed in wrong data structure (e.g. torch.Tensor instead of List)."}));
    make("EmptyInputValue", base, docstring({"A required value was not provided."}));
    make("FrameworkNotSupportedError", base,
         docstring({"The specified framework is not supported. Please refer to FrameworkType enum for valid values."}));
    make("CheckpointFileDoesNotExistError", base,
         docstring({"The specified checkpoint file does not exist at the specified path."}));
    make("InvalidInputDimensions", base, docstring({"The specified input dimensions is not a valid tuple."}));
    make("InvalidStaticBatchSize", base, docstring({"The specified static batch size is not a valid int."}));
    make("InvalidInferenceHardware", base,
         docstring({"The specified inference hardware is not valid. Please refer to InferenceHardware enum for "
                    "valid values."}));
    make("InvalidLoggingLevel", base,
         docstring({"The specified logging level is not valid. Please select from the logging package's standard "
                    "logging level values."}));
    py::object input_dims = make(
        "InputDimensionsNotSpecifiedError", base,
        docstring({"The model's input dimensions were not specified, but they are required for benchmarks inputs "
                   "generation.",
                   "Please specify the input dimensions via 'input_dims' argument."}));
    give_fixed_text(input_dims, base, kInputDimsText);
    // Parent of the four archive and missing-model errors that follow, so catching this one
    // catches those too; it has to exist before them.
    py::object failed = make("FailedToLoadCheckpointError", base, docstring({"The checkpoint failed to load for any reason."}));
    make("CorruptedModelCompressionError", failed,
         docstring({"Failed to unpack the saved model zip/tar file, corrupted zip/tar."}));
    make("CorruptedSavedModelZipError", failed, docstring({"Failed to unpack the saved model zip file, corrupted zip."}));
    make("BadSavedModelZipError", failed,
         docstring({"Failed to load the saved model from the provided zip file, it may be missing."}));
    make("MissingFileModelError", failed,
         docstring({"Failed to load the saved model from the provided zip/tar file, the model is missing."}));
    make("ModelFrameworkNotLoadedError", base,
         docstring({"An internal error indicating an import is missing for running inference for the model's "
                    "framework."}));
    make("ModelFrameworkRuntimeError", base,
         docstring({"An error that occurred in the model's framework runtime, after the model was loaded."}));
    // Calls make_exception directly because this class has no docstring: `make` takes a
    // std::string and so cannot pass on a null pointer.
    py::object detection = tvx::make_exception(m, "ModelFrameworkDetectionError", base, nullptr);
    give_fixed_text(detection, base, kDetectionText);
    make("ModelValueError", base,
         docstring({"An error that occurred in the model's initialization/preperation, before or while the model "
                    "was loaded."}));
    make("ForwardPassNotImplemented", base,
         docstring({"A pure forward-pass method is not implemented for the inferencer."}));
    make("DTypeError", base, docstring({"Mismatch between expected dtype and received dtype."}));
    make("MaxBatchSizeExceededError", base,
         docstring({"(in dynamic batch size use cases) Specified batch size exceeds maximum value allowed by model."}));
    make("MappingKeyError", base,
         docstring({"Unrecognized key or attribute was passed to a mapping data structure (dict, Enum, Schema, "
                    "etc.)"}));
}

}  // namespace tarvex::common::exceptions
