/*
 * Builds the benchmark-mode enumeration through Enum's functional call, with an empty class mixed
 * in as its base type.
 */
#include "core/pyhelpers.hpp"

namespace tarvex::common::enums::benchmark_mode {

void define(py::module_ &m) {
    py::object Enum = tvx::import("enum").attr("Enum");
    m.attr("Enum") = Enum;
    // An empty marker base of benchmark-mode enumerations.
    py::object BenchmarkMode = tvx::ClassBuilder(m, "BenchmarkMode", py::tuple()).build();
    py::list items;
    items.append(py::make_tuple("SINGLE_CONTEXT_SYNCED", "single_context_synced"));
    items.append(py::make_tuple("SINGLE_CONTEXT_ASYNC", "single_context_async"));
    // Has to follow the synced entry: the first name with a value is the canonical one, so
    // DEFAULT.name gives "SINGLE_CONTEXT_SYNCED".
    items.append(py::make_tuple("DEFAULT", "single_context_synced"));  // an alias of the synced mode
    m.attr("TRTBenchmarkMode") = Enum("TRTBenchmarkMode", items, py::arg("module") = m.attr("__name__"),
                                      py::arg("qualname") = "TRTBenchmarkMode", py::arg("type") = BenchmarkMode);
}

}  // namespace tarvex::common::enums::benchmark_mode
