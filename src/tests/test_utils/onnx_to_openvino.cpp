// tests.test_utils.onnx_to_openvino: packs an OpenVINO network (description, weights, optional
// mapping) into the single-file checkpoint bundle that the library's OpenVINO inferencer reads, and a
// demonstration that packs a sample network and runs one prediction on the bundle.
#include "core/hinted_params.hpp"
#include "core/pyhelpers.hpp"
#include "tests/tarvex_tool/tool_files.hpp"

#include <string>

namespace tests::test_utils::onnx_to_openvino {
namespace {

tvx::Module here;

// The whole of an input file; a pipe or a device under the name is refused at once rather than
// waited on.
py::object read_file(py::object path, const char *mode) {
    py::object file = tests::tarvex_tool::files::open_regular(path, mode);
    py::object data;
    tvx::closing(file, [&] { data = file.attr("read")(); });
    return data;
}

tvx::HintedStr pickle_checkpoint_files(tvx::HintedStr xml_path_arg) {
    py::object xml_path = xml_path_arg.obj;
    try {
        py::object os = tvx::import("os");
        // Only the final ".xml" names the network: the bundle can never land on one of its inputs.
        if (!tvx::truthy(xml_path.attr("endswith")(".xml")))
            tvx::raise(PyExc_ValueError, "the network description must be a file with the suffix '.xml': " +
                                             tvx::str(xml_path));
        py::object base = xml_path[py::slice(0, py::len(xml_path) - 4, 1)];
        py::object bin_path = base + py::str(".bin");
        py::object map_path = base + py::str(".mapping");
        py::object new_file_path = base + py::str(".pkl");

        py::object Et = here("Et");
        py::object tree;
        py::object xml_file = tests::tarvex_tool::files::open_regular(xml_path, "rb");
        tvx::closing(xml_file, [&] { tree = Et.attr("parse")(xml_file); });
        py::object root = tree.attr("getroot")();
        py::object xmlstr = Et.attr("tostring")(root, py::arg("encoding") = "utf8", py::arg("method") = "xml");
        py::object xml_data = here("FilesDataInterface").attr("encrypt_file")(xmlstr);
        py::object bin_data = read_file(bin_path, "rb");
        py::object map_data = py::none();
        try {
            map_data = read_file(map_path, "r");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }

        // Written under a fresh name beside the bundle and renamed into place once complete, so a
        // failure never leaves a half-written bundle (nor spoils one that was there); where the
        // folder allows no rename, a bundle that is there is rewritten where it is, its records
        // switched from the old ones to the new in single small writes (a stopped run leaves one or
        // the other, loadable).
        // A bundle path that is a link is written through to its target, and an existing bundle
        // keeps its access mode (a private one stays private).
        tests::tarvex_tool::files::replace_named(new_file_path, py::dict(py::arg("mode") = "wb"), [&](py::object file) {
            py::object dump = here("pickle").attr("dump");
            dump(xml_data, file);
            dump(bin_data, file);
            if (tvx::truthy(map_data)) dump(map_data.attr("encode")(), file);
        }, [](py::handle target, std::string_view data) {
            // the mapping is optional: readers look for a third record
            tests::tarvex_tool::files::write_records_in_place(target, data,
                                                              tests::tarvex_tool::files::RecordsRead::one_optional_more);
        });
        return tvx::HintedStr{new_file_path};
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string msg = "failed to pickle file " + tvx::str(xml_path) + ", err: " + tvx::str(e.value());
        tvx::raise_instance_from(tvx::builtin("Exception")(msg), e);
    }
}

// A small sample network with one input of shape (1, 3, 224, 224), written with OpenVINO's own
// serializer as `folder`/sample.xml and sample.bin; returns the description's path.
py::object write_sample_network(py::object folder) {
    py::module_ ov = tvx::import("openvino.runtime");
    py::module_ ops = tvx::import("openvino.runtime.opset8");
    py::object np = here("np");
    py::object rng = np.attr("random").attr("default_rng")(0);
    py::object image = ops.attr("parameter")(py::make_tuple(1, 3, 224, 224), np.attr("float32"), py::arg("name") = "image");
    py::object kernel = ops.attr("constant")(
        rng.attr("standard_normal")(py::make_tuple(8, 3, 3, 3)).attr("astype")(np.attr("float32")));
    py::list strides, pads, dilations;
    for (int v : {2, 2}) strides.append(v);
    for (int v : {1, 1}) pads.append(v);
    for (int v : {1, 1}) dilations.append(v);
    py::object conv = ops.attr("convolution")(image, kernel, strides, pads, pads, dilations);
    py::object relu = ops.attr("relu")(conv);
    py::object axes = ops.attr("constant")(np.attr("array")(py::make_tuple(2, 3), np.attr("int64")));
    py::object pooled = ops.attr("reduce_mean")(relu, axes, false);
    py::list results, params;
    results.append(pooled);
    params.append(image);
    py::object model = ov.attr("Model")(results, params, "sample");
    py::object path = tvx::import("os").attr("path");
    py::object xml_path = path.attr("join")(folder, "sample.xml");
    ov.attr("serialize")(model, xml_path, path.attr("join")(folder, "sample.bin"));
    return xml_path;
}

// The demonstration: packs the sample network, loads the bundle with the library's inferencer and
// runs one prediction. Its names stay on the module, as a script's globals would.
void demonstrate() {
    py::module_ module = here.module();
    py::object tempfile = tvx::import("tempfile");
    py::object folder = tempfile.attr("mkdtemp")(py::arg("prefix") = "openvino_sample_");
    py::object remove_folder = tvx::import("shutil").attr("rmtree");
    try {
        module.attr("xml_path") = write_sample_network(folder);
        module.attr("openvino_checkpoint_path") = here("pickle_openvino_checkpoint_files")(here("xml_path"));
        module.attr("inferencer") = here("OpenVinoInferencer")(here("openvino_checkpoint_path"));
        py::object np = here("np");
        py::object sample = np.attr("random").attr("random")(py::make_tuple(1, 3, 224, 224)).attr("astype")("float32");
        py::list outputs = here("inferencer").attr("predict")(sample);
        tvx::print("Ran inference successfully, model output:", outputs[0].attr("shape"));
    } catch (...) {
        tvx::quietly([&] { remove_folder(folder, py::arg("ignore_errors") = true); });
        throw;
    }
    remove_folder(folder, py::arg("ignore_errors") = true);
}

}  // namespace

void define(py::module_ &m) {
    tvx::bind_imports(m, {{"pickle", "pickle"},
                          {"Et", "xml.etree.ElementTree"},
                          {"np", "numpy"},
                          {"FilesDataInterface", "tarvex.common.data_interface.files_data_interface",
                           "FilesDataInterface"},
                          {"OpenVinoInferencer", "tarvex.frameworks.openvino_inferencer", "OpenVinoInferencer"}});
    here.hold(m);
    here.def("pickle_openvino_checkpoint_files", &pickle_checkpoint_files, py::arg("xml_path"),
             py::doc(tvx::docstring(
                         {"The network description file lies in a folder together with the weights file and the mapping",
                          "file of the same name: model.xml, model.bin and model.mapping. The description and the",
                          "weights files are required, the mapping file is optional.",
                          ":param xml_path: the path of the network description (.xml) file",
                          ":return: the path of the .pkl file"})
                         .c_str()));
    here.def("main", &demonstrate, py::doc("Packs a sample network into a bundle and runs one prediction on it."));
}

}  // namespace tests::test_utils::onnx_to_openvino
