// tarvex.common.utils: timers, output capture, GPU and board memory readers, safe_lookup and
// cached_property. The timers live in utils_timers.cpp and the capture in utils_capture.cpp; this
// file builds the module and binds every name in its fixed order.
#include "core/fastcall.hpp"
#include "tarvex/common/utils_parts.hpp"

namespace tarvex::common::utils {
namespace {

// `import <name>` bound in the module, any failure of the Exception family dropped: the name then
// stays unbound and its users fail with NameError. Interrupts still propagate.
void optional_import(py::module_ &m, const char *name) {
    tvx::quietly([&] { m.attr(name) = tvx::import(name); });
}

// A dict keeps insertion order, so the keys a failed safe_lookup lists appear in the order written
// in the braces.
py::dict attr_map(std::initializer_list<std::pair<const char *, const char *>> items) {
    py::dict map;
    for (const auto &kv : items) map[kv.first] = kv.second;
    return map;
}

py::object gpu_memory(py::object gpu, py::object attr) {
    // Both names are resolved when the call is made, so it does not matter that define() binds
    // safe_lookup only after this wrapper class. With the default "used" the map gives
    // "memoryUsed", which is then read off the GPU object.
    py::object name = here("safe_lookup")(here("GPUtilWrapper").attr("ATTR_MAP"), attr);
    return py::getattr(gpu, name);
}

void define_gputil_wrapper(py::module_ &m) {
    tvx::ClassBuilder b(m, "GPUtilWrapper", py::tuple(),
                        tvx::docstring({"A wrapper that improves the interface of the GPUtil package for Tarvex's "
                                        "inferencer."})
                            .c_str());
    b.attr("ATTR_MAP", attr_map({{"used", "memoryUsed"}, {"free", "memoryFree"}, {"util", "memoryUtil"},
                                 {"total", "memoryTotal"}}));
    // When GPUtil could not be imported, the NameError comes up here at call time;
    // BaseInferencer's _get_memory catches it and goes on to jtop.
    b.def_static("getGPUs", []() -> py::object { return here("GPUtil").attr("getGPUs")(); });
    b.def_static("get_memory", &gpu_memory, py::arg("gpu"), py::arg("attr") = "used",
                 py::doc("gpu: GPUtil.GPU instance"));
    b.build();
}

// The board's memory figure in the client's unit / 1024; the started client is ended either way.
py::object board_memory(py::object attr) {
    // Resolved before a client exists, so an unknown attribute raises without starting anything.
    // The default "used" becomes the entry "use".
    py::object entry = here("safe_lookup")(here("jtopWrapper").attr("ATTR_MAP"), attr);
    py::object client = here("jtop").attr("jtop")();
    client.attr("start")();
    py::object value;
    tvx::closing(client, [&] {
        // The reading has to happen inside the closing scope, while the client is still running. A
        // figure of 2048 comes back as 2.0.
        value = tvx::checked(PyNumber_TrueDivide(client.attr("ram")[entry].ptr(), py::float_(1024.0).ptr()));
    });
    return value;
}

void define_jtop_wrapper(py::module_ &m) {
    tvx::ClassBuilder b(m, "jtopWrapper", py::tuple(),
                        tvx::docstring({"A wrapper that improves the interface of the jetson-stats package for "
                                        "Tarvex's inferencer."})
                            .c_str());
    b.attr("ATTR_MAP", attr_map({{"used", "use"}, {"shared", "shared"}, {"unit", "unit"}, {"total", "tot"}}));
    b.def_static("get_memory", &board_memory, py::arg("attr") = "used");
    b.build();
}

// Goes through get(), so a missing key and a key stored with None both raise MappingKeyError,
// while other falsy values such as 0 are returned as found.
py::object safe_lookup(py::object d, py::object k) {
    py::object value = d.attr("get")(k);
    if (!value.is_none()) return value;
    const std::string msg = "Keyword '" + tvx::str(k) + "' did not correspond to possible keys: " +
                            tvx::str(py::repr(py::list(d)));
    tvx::raise_instance(here("MappingKeyError")(msg));
}

void define_cached_property(py::module_ &m) {
    tvx::ClassBuilder b(m, "cached_property", py::tuple());
    b.def("__init__", [](py::object self, py::object method) {
        py::object name = method.attr("__name__");
        self.attr("_attr_name") = name;
        self.attr("_method") = method;
    }, py::arg("method"));
    // There is no __set__, so the value stored on the instance under the same name hides this
    // descriptor and later reads skip it. That works only if the method's __name__ equals the
    // class attribute it is bound to.
    b.def("__get__", [](py::object self, py::object obj, py::object cls) -> py::object {
        py::object value = self.attr("_method")(obj);
        py::setattr(obj, self.attr("_attr_name"), value);
        return value;
    }, py::arg("obj"), py::arg("cls"));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    // Must come first: the parts and the here.def call below work on the held module.
    here.hold(m);
    const char *errors = "tarvex.common.exceptions";
    // The imports precede the parts because capture::define reads Thread from the module as the
    // base class of PipePrinter.
    tvx::bind_imports(m, {{"os", "os"},
                          {"time", "time"},
                          {"abstractmethod", "abc", "abstractmethod"},
                          {"Thread", "threading", "Thread"},
                          {"InferenceHardware", "tarvex", "InferenceHardware"},
                          {"InvalidInferenceHardware", errors, "InvalidInferenceHardware"},
                          {"MappingKeyError", errors, "MappingKeyError"}});
    optional_import(m, "GPUtil");
    optional_import(m, "jtop");

    timers::define(m);
    capture::define(m);
    define_gputil_wrapper(m);
    define_jtop_wrapper(m);
    here.def("safe_lookup", &safe_lookup, py::arg("d"), py::arg("k"));
    define_cached_property(m);
}

}  // namespace tarvex::common::utils
