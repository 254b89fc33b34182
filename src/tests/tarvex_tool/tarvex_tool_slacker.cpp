// tests.tarvex_tool.tarvex_tool_slacker: the `slack` sub-command. Posts the regression report as one
// chat message (header, versions, metrics, failures and download links of the plots) through the
// chat and storage clients of the infrastructure library, which find their own credentials.
#include "core/pyhelpers.hpp"
#include "tests/tarvex_tool/tool_files.hpp"

#include <string>
#include <vector>

namespace tests::tarvex_tool::tarvex_tool_slacker {
namespace {

// Turns a saved regression report into a single Slack message. The constructor creates the chat
// and storage clients and loads the report into `_regression_dict`; execute then has the
// formatting methods turn that dictionary into text, wraps the text in blocks and sends them in
// one call. Report keys come from ToolRegressor's constants, so writer and reader share one
// spelling. Report and link text is escaped where it is formatted, because the block builders pass
// their text on unchanged.
tvx::Module here;

constexpr const char *kHeading = ":robot_face:  ";

// Deployment values: taken from the environment where it names them, else these placeholders.
constexpr const char *kBucketVariable = "TARVEX_REGRESSION_BUCKET_NAME";
constexpr const char *kBucketDefault = "tarvex-regression";
// The value is a whole chat link, `<address|label>`, and goes into the message unescaped so that
// its brackets keep their meaning. A replacement from the environment needs the same form to show
// as a link.
constexpr const char *kPipelinesVariable = "TARVEX_CI_PIPELINES_LINK";
constexpr const char *kPipelinesDefault = "<https://ci.invalid/tarvex/pipelines|tarvex CI>";

// Text taken from the report or the command line and placed in a chat message: the three characters
// the chat mark-up gives a meaning to are escaped, so that a file name such as "<!channel>.onnx"
// stays a name and notifies no one.
std::string chat_escaped(const std::string &text) {
    std::string out;
    // A starting size only: each escape is longer than the character it replaces, and the string
    // grows as needed.
    out.reserve(text.size());
    // One pass over the input means that the "&" of an inserted escape is never escaped again:
    // "<a&b>" becomes "&lt;a&amp;b&gt;". Going byte by byte is fine for UTF-8, whose multi-byte
    // characters contain none of these three bytes.
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// Takes the name of a ToolRegressor constant, not the key itself: "FAILED_METRICS_KEY" leads to
// the report's "FailedMetrics". A key missing from the report raises KeyError, so an optional
// entry such as the uncompared models needs a different lookup.
py::object report_entry(py::object self, const char *key_constant) {
    py::object key = here("ToolRegressor").attr(key_constant);
    return self.attr("_regression_dict")[key];
}

void slacker_init(py::object self, py::object parsed_args) {
    // Imported on construction, so loading this module does not need the infrastructure library; a
    // missing one shows up only when a ToolSlacker is made.
    py::object slack_manager = tvx::import_from("vesk_infra.data_connection.slack_manager", "SlackManager");
    py::object s3_connector = tvx::import_from("vesk_infra.data_connection.s3_connector", "S3Connector");
    self.attr("_slack_manager") = slack_manager();
    py::object environment = self.attr("REGRESSION_BUCKET_ENV");
    self.attr("_s3_connector") = s3_connector(environment, environment);
    py::object channel = parsed_args.attr("channel");
    // Only None selects the default channel; an empty string given on the command line is used as
    // it is.
    self.attr("_channel") = channel.is_none() ? self.attr("TARVEX_REGRESSION_CHANNEL") : channel;
    self.attr("_plot_paths") = parsed_args.attr("plot_paths");
    self.attr("_regression_json_path") = parsed_args.attr("regression_json");
    py::object path = self.attr("_regression_json_path");
    if (!tvx::truthy(here("os").attr("path").attr("exists")(path)))
        tvx::raise(PyExc_FileNotFoundError, "Could not find regression JSON!");
    // a pipe or a device is refused at once rather than waited on
    py::object file = tests::tarvex_tool::files::open_regular(path, "r");
    // The formatting methods all depend on this dictionary. Text that is not valid JSON raises
    // here, before anything is posted.
    tvx::closing(file, [&] { self.attr("_regression_dict") = here("json").attr("load")(file); });
}

// One line per checked metric, in report order. With "Throughput" and "Batch Inf Time" checked and
// only "Throughput" failed, the first gets the cross and the second the check mark.
py::object formatted_metrics_section(py::object self) {
    py::object failed = report_entry(self, "FAILED_METRICS_KEY");
    std::vector<std::string> lines;
    for (auto metric : report_entry(self, "ALL_METRICS_KEY"))
        lines.push_back("\t - " + chat_escaped(tvx::str(metric)) + ":\t" +
                        (failed.contains(metric) ? ":x:" : ":white_check_mark:"));
    std::string body;
    // The blank line goes before every entry but the first, so the text has no stray gap at either
    // end.
    for (size_t i = 0; i < lines.size(); ++i) body += (i ? "\n\n" : "") + lines[i];
    return py::str(body);
}

py::object formatted_failures_section(py::object self) {
    // Decided by the failed metrics and not by the table, since the regressor writes an empty text
    // for the table when nothing regressed.
    if (!tvx::truthy(report_entry(self, "FAILED_METRICS_KEY"))) return py::str("\t - None\t:mechanical_arm:");
    py::object table = report_entry(self, "FAILED_MODELS_DF_KEY");
    // Covers a JSON null; an absent entry would already have raised in report_entry.
    if (table.is_none()) return py::str("\t - Could not find failures");
    // The table holds model file names: escaped for the chat.
    return py::str(" " + chat_escaped(tvx::str(table)));
}

py::object formatted_plot_section(py::object self) {
    py::object os_path = here("os").attr("path");
    py::object connector = self.attr("_s3_connector");
    py::list links;
    for (auto plot_path : self.attr("_plot_paths")) {
        // Folders are dropped: "/tmp/out___Throughput.html" becomes
        // "Development/Plots/out___Throughput.html". Two paths with the same file name therefore
        // give the same key.
        py::object key = py::object(self.attr("REGRESSION_PLOT_KEY_PREFIX")) + py::str("/") + os_path.attr("basename")(plot_path);
        links.append(connector.attr("create_presigned_download_url")(
            self.attr("REGRESSION_BUCKET_NAME"), key, py::arg("expiration") = self.attr("DOWNLOAD_LINK_EXPIRATION")));
    }
    py::object metrics = report_entry(self, "ALL_METRICS_KEY");
    std::string body;
    bool first = true;
    for (auto link : links) {
        std::string label = "Plot URL";
        // The plotter writes a column's spaces as underscores in its file names, so "Batch Inf
        // Time" is sought as "Batch_Inf_Time". The first metric found in the link wins, and a link
        // matching none keeps the general label.
        for (auto metric : metrics)
            if (link.contains(metric.attr("replace")(" ", "_"))) {
                label = chat_escaped(tvx::str(metric));
                break;
            }
        body += (first ? "" : "\n\n");
        // The outer brackets and the bar are chat mark-up and stay raw, while an "&" in the
        // address is escaped. The label was escaped when chosen; doing it again would show "&amp;"
        // to the reader.
        body += "\t:chart_with_upwards_trend: <" + chat_escaped(tvx::str(link)) + "|" + label + ">";
        first = false;
    }
    return py::str(body);
}

py::dict divider() {
    py::dict block;
    block["type"] = "divider";
    return block;
}

// Slack header blocks accept plain_text only, so mark-up such as bold cannot be used in this
// title.
py::dict header() {
    py::dict text;
    text["type"] = "plain_text";
    text["text"] = "Tarvex Regression Results";
    text["emoji"] = true;
    py::dict block;
    block["type"] = "header";
    block["text"] = text;
    return block;
}

// The mrkdwn type makes bold, links and emoji names work, which is why outside text in `body` must
// already be escaped by the caller.
py::dict section(const std::string &body) {
    py::dict text;
    text["type"] = "mrkdwn";
    text["text"] = body;
    py::dict block;
    block["type"] = "section";
    block["text"] = text;
    return block;
}

// All four texts are complete before the send, so an error in any formatter means that no message
// goes out, not a partial one.
void send_regression_results(py::object self) {
    const std::string versions = std::string(kHeading) + "*Versions and CI*\n\n\t - New:\t\t\t " +
                                 chat_escaped(tvx::str(report_entry(self, "NEW_VERSION_KEY"))) +
                                 "\n\n\t - Previous:  \t" +
                                 chat_escaped(tvx::str(report_entry(self, "PREVIOUS_VERSION_KEY"))) +
                                 "\n\n\t - Pipelines: \t " + tvx::str(self.attr("CI_PIPELINES_LINK"));
    const std::string metrics =
        std::string(kHeading) + "*Metrics*\n\n\n" + tvx::str(self.attr("_formatted_metrics_section")());
    const std::string failures =
        std::string(kHeading) + "*Failures*\n\n" + tvx::str(self.attr("_formatted_failures_section")());
    const std::string plots =
        std::string(kHeading) + "*Interactive Plots*\n\n" + tvx::str(self.attr("_formatted_plot_section")());
    py::list blocks;
    blocks.append(divider());
    blocks.append(header());
    blocks.append(divider());
    blocks.append(section(versions));
    blocks.append(divider());
    blocks.append(section(metrics));
    blocks.append(divider());
    blocks.append(section(failures));
    blocks.append(divider());
    blocks.append(section(plots));
    blocks.append(divider());
    self.attr("_slack_manager").attr("send_message_to_channel")(blocks, self.attr("_channel"));
}

void execute(py::object self) { self.attr("_send_regression_results")(); }

// An empty variable counts as unset. The result is stored as a class attribute when the module is
// defined, so later changes to the environment have no effect.
py::str setting(const char *variable, const char *fallback) {
    py::object value = here("os").attr("environ").attr("get")(variable);
    return tvx::truthy(value) ? py::str(value) : py::str(fallback);
}

void define_tool_slacker(py::module_ &m) {
    tvx::ClassBuilder b(m, "ToolSlacker", py::tuple());
    b.attr("TARVEX_REGRESSION_CHANNEL", py::str("tarvex_regression_results"));
    b.attr("REGRESSION_BUCKET_NAME", setting(kBucketVariable, kBucketDefault));
    b.attr("REGRESSION_PLOT_KEY_PREFIX", py::str("Development/Plots"));
    b.attr("REGRESSION_BUCKET_ENV", py::str("development"));
    b.attr("DOWNLOAD_LINK_EXPIRATION", py::int_(43200));
    b.attr("CI_PIPELINES_LINK", setting(kPipelinesVariable, kPipelinesDefault));
    b.def("__init__", &slacker_init, py::arg("parsed_args"));
    b.def("execute", &execute);
    b.def("_send_regression_results", &send_regression_results);
    b.def("_formatted_metrics_section", &formatted_metrics_section);
    b.def("_formatted_failures_section", &formatted_failures_section);
    b.def("_formatted_plot_section", &formatted_plot_section);
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    // Must come before the class is defined, because setting() reads os.environ while the class
    // attributes are being filled in.
    tvx::bind_imports(m, {{"json", "json"},
                          {"os", "os"},
                          {"ToolRegressor", "tests.tarvex_tool.tarvex_tool_regressor", "ToolRegressor"}});
    define_tool_slacker(m);
}

}  // namespace tests::tarvex_tool::tarvex_tool_slacker
