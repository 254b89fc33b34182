// tarvex.common.logger_factory: the library's named loggers. One shared dictionary configuration
// gets a console-and-rotating-file set-up per logger name and is applied in full on every request.
#include "core/fastcall.hpp"

#include <mutex>

namespace tarvex::common::logger_factory {
namespace {

tvx::Module here;

const char *const kFolderWarning =
    "[WARNING] - vesk_logs folder was not found and couldn't be created from the code - "
    "All of the Log output will be sent to console!";

// Creating or re-configuring a logger rewrites the one shared dictionary and applies it; calls from
// several threads are serialised. Recursive, so an overriding hook may itself ask for a logger.
std::recursive_mutex config_mutex;

class ConfigLock {
public:
    ConfigLock() : lock_(config_mutex, std::defer_lock) {
        if (!lock_.try_lock()) {
            // Wait without the GIL: the holder may need it to finish.
            py::gil_scoped_release release;
            lock_.lock();
        }
    }

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

py::dict ordered(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict d;
    for (const auto &item : items) d[item.first] = item.second;
    return d;
}

py::dict formatter(const char *format) {
    return ordered({{"format", py::str(format)}, {"datefmt", py::str("[%Y-%m-%d %H:%M:%S]")}});
}

py::dict logger_entry(py::object level, py::list handlers) {
    return ordered({{"level", std::move(level)}, {"handlers", std::move(handlers)}, {"propagate", py::bool_(false)}});
}

// The first OSError in an exception's chain of causes (the facility wraps the handler's own error).
py::object os_error_in_chain(py::handle exc) {
    py::object current = py::reinterpret_borrow<py::object>(exc);
    for (int depth = 0; depth < 16 && current && !current.is_none(); ++depth) {
        if (PyObject_IsInstance(current.ptr(), PyExc_OSError) == 1) return current;
        py::object next = current.attr("__cause__");
        if (next.is_none()) next = current.attr("__context__");
        current = next;
    }
    return py::object();
}

// An entry of a dictionary that may be missing: null when it is.
py::object entry_of(py::dict &d, const py::object &key) { return d.contains(key) ? py::object(d[key]) : py::object(); }

// Puts back an entry read by entry_of (removing it when it was missing).
void put_entry(py::dict &d, const py::object &key, const py::object &value) {
    if (value)
        d[key] = value;
    else if (d.contains(key))
        PyDict_DelItem(d.ptr(), key.ptr());
}

py::dict default_configuration() {
    return ordered({
        {"version", py::int_(1)},
        {"disable_existing_loggers", py::bool_(false)},
        {"formatters", ordered({
                           {"fileFormatter", formatter("%(asctime)s - %(name)s - %(levelname)s - %(message)s")},
                           {"consoleFormatter", formatter("%(module)s -%(levelname)s- %(message)s")},
                       })},
        {"handlers", ordered({{"console", ordered({
                                              {"class", py::str("logging.StreamHandler")},
                                              {"level", py::str("INFO")},
                                              {"formatter", py::str("consoleFormatter")},
                                              {"stream", py::str("ext://sys.stdout")},
                                          })}})},
        {"loggers", py::dict()},
        {"root", ordered({{"level", py::str("WARNING")}, {"handlers", py::list(py::make_tuple("console"))}})},
    });
}

// ---------------------------------------------------------------------------------------------
// LoggerManager

const char *const kGetAndUpdateDoc =
    "\n        Returns the logger of the given name. For an existing logger only the settings passed in are\n"
    "        updated; a new logger takes the defaults for whatever is not passed in.\n"
    "        :param logger_name: the name of the logger.\n"
    "        :param log_level: the least level of the records that the logger keeps.\n"
    "        :param max_bytes: the size in bytes that the logger's file may reach before a new file is started.\n"
    "        :return: the logger.\n        ";

py::object get_and_update_logger(py::object cls, py::object logger_name, py::object log_level, py::object max_bytes) {
    ConfigLock lock;
    const bool level_given = tvx::truthy(log_level);
    const bool size_given = tvx::truthy(max_bytes);
    if (tvx::truthy(cls.attr("_logger_exists")(logger_name))) {
        py::dict cfg = cls.attr("_config_dict");
        if (!level_given) log_level = cfg["loggers"][logger_name]["level"];
        if (!size_given) {
            py::object handler_name = cls.attr("_handler_name_from_logger_name")(logger_name);
            py::dict handlers = cfg["handlers"];
            max_bytes = handlers.contains(handler_name) ? py::object(handlers[handler_name]["maxBytes"])
                                                        : py::object(cls.attr("DEFAULT_MAX_BYTES"));
        }
    } else {
        if (!level_given) log_level = cls.attr("DEFAULT_LOGGING_LEVEL");
        if (!size_given) max_bytes = cls.attr("DEFAULT_MAX_BYTES");
    }
    cls.attr("_update_logging_configs")(logger_name, log_level, max_bytes);
    return here("logging").attr("getLogger")(logger_name);
}

// One logger's entries of the shared dictionary, changed and applied; on a failure the entries are
// put back exactly, and where only the log file cannot be opened the logger writes to the console.
class ConfigUpdate {
public:
    ConfigUpdate(py::object cls, py::object logger_name, py::object log_level)
        : cfg_(cls.attr("_config_dict")),
          handlers_(cfg_["handlers"]),
          loggers_(cfg_["loggers"]),
          root_handlers_(cfg_["root"]["handlers"]),
          logger_name_(std::move(logger_name)),
          handler_name_(cls.attr("_handler_name_from_logger_name")(logger_name_)),
          log_level_(std::move(log_level)),
          saved_handler_(entry_of(handlers_, handler_name_)),
          saved_logger_(entry_of(loggers_, logger_name_)),
          saved_root_handlers_(tvx::checked(PySequence_List(root_handlers_.ptr()))) {}

    void to_console() { loggers_[logger_name_] = logger_entry(log_level_, py::list(py::make_tuple("console"))); }

    void to_file(py::object cls, py::object log_dir, py::object max_bytes) {
        py::object file_name = py::str(logger_name_) + py::str(".log");
        handlers_[handler_name_] = ordered({
            {"class", py::str("logging.handlers.RotatingFileHandler")},
            {"level", log_level_},
            {"formatter", py::str("fileFormatter")},
            {"filename", here("os").attr("path").attr("join")(log_dir, file_name)},
            {"maxBytes", max_bytes},
            {"backupCount", cls.attr("DEFAULT_BACKUP_LOG_COUNT")},
            {"encoding", py::str("utf8")},
        });
        loggers_[logger_name_] = logger_entry(log_level_, py::list(py::make_tuple("console", handler_name_)));
        if (!root_handlers_.contains(handler_name_)) root_handlers_.append(handler_name_);
    }

    // The file handler of the logger dropped: it writes to the console alone.
    void console_only() {
        put_entry(handlers_, handler_name_, py::object());
        while (root_handlers_.contains(handler_name_)) root_handlers_.attr("remove")(handler_name_);
        to_console();
    }

    void restore() {
        put_entry(handlers_, handler_name_, saved_handler_);
        put_entry(loggers_, logger_name_, saved_logger_);
        if (PyList_SetSlice(root_handlers_.ptr(), 0, PY_SSIZE_T_MAX, saved_root_handlers_.ptr()) < 0)
            throw py::error_already_set();
    }

    void apply() { here("logging").attr("config").attr("dictConfig")(cfg_); }

private:
    py::dict cfg_, handlers_, loggers_;
    py::list root_handlers_;
    py::object logger_name_, handler_name_, log_level_;
    py::object saved_handler_, saved_logger_, saved_root_handlers_;
};

void update_logging_configs(py::object cls, py::object logger_name, py::object log_level, py::object max_bytes) {
    ConfigLock lock;
    // An unknown level name is refused before anything is written: a bad entry left in the shared
    // dictionary would make every later application of it fail.
    here("logging").attr("_checkLevel")(log_level);

    py::object log_dir = cls.attr("_get_existing_log_dir_path")();
    ConfigUpdate update(cls, logger_name, log_level);
    if (log_dir.is_none())
        update.to_console();
    else
        update.to_file(cls, log_dir, max_bytes);

    try {
        update.apply();
    } catch (py::error_already_set &e) {
        if (!tvx::is_exception(e)) throw;
        py::object os_error = os_error_in_chain(e.value());
        update.restore();
        if (!log_dir.is_none() && os_error) {
            // A log file cannot be opened: this logger writes to the console alone. Said only once
            // that holds; when another logger's file is what failed, the error itself says so.
            update.console_only();
            try {
                update.apply();
                tvx::print(std::string(kFolderWarning) + tvx::str(os_error));
                return;
            } catch (py::error_already_set &again) {
                if (!tvx::is_exception(again)) throw;
                update.restore();
            }
        }
        // Put the facility back in the state of the restored dictionary, then report.
        tvx::quietly([&] { update.apply(); });
        throw;
    }
}

py::object logger_exists(py::object cls, py::object logger_name) {
    py::dict loggers = cls.attr("_config_dict")["loggers"];
    return py::bool_(loggers.contains(logger_name));
}

py::object get_existing_log_dir_path() {
    py::object path = here("os").attr("path");
    py::object log_dir = path.attr("join")(path.attr("expanduser")("~"), "vesk_logs");
    if (!tvx::truthy(path.attr("exists")(log_dir))) {
        try {
            here("os").attr("mkdir")(log_dir);
        } catch (py::error_already_set &e) {
            if (!tvx::is_exception(e)) throw;
            tvx::print(std::string(kFolderWarning) + tvx::str(e.value()));
            return py::none();
        }
    }
    return log_dir;
}

py::object handler_name_from_logger_name(py::object logger_name) {
    return py::str(logger_name) + py::str("_file_handler");
}

void define_logger_manager(py::module_ &m, const py::dict &config) {
    tvx::ClassBuilder b(m, "LoggerManager", py::tuple());
    b.doc("\n    A static class that oversees all of Tarvex's loggers. It has two duties:\n"
          "    1. Creating loggers with default or given settings.\n"
          "    2. Updating existing loggers and their settings (happens while a new model is loaded).\n    ");
    b.attr("_config_dict", config)
        .attr("DEFAULT_LOGGING_LEVEL", here("logging").attr("INFO"))
        .attr("DEFAULT_MAX_BYTES", py::int_(10 * 1024 * 1024))
        .attr("DEFAULT_BACKUP_LOG_COUNT", py::int_(20));
    b.def_class("get_and_update_logger", &get_and_update_logger, py::arg("logger_name"),
                py::arg("log_level") = py::none(), py::arg("max_bytes") = py::none(), py::doc(kGetAndUpdateDoc));
    b.def_class("_update_logging_configs", &update_logging_configs, py::arg("logger_name"), py::arg("log_level"),
                py::arg("max_bytes"));
    b.def_class("_logger_exists", &logger_exists, py::arg("logger_name"));
    b.def_static("_get_existing_log_dir_path", &get_existing_log_dir_path);
    b.def_static("_handler_name_from_logger_name", &handler_name_from_logger_name, py::arg("logger_name"));
    b.build();
}

// ---------------------------------------------------------------------------------------------
// ILogger

void init_ilogger(py::object self, py::object logger_name, py::object verbosity) {
    py::object name = tvx::truthy(logger_name) ? logger_name : py::str(self.attr("__module__"));
    self.attr("_logger") = here("LoggerManager").attr("get_and_update_logger")(py::arg("logger_name") = name,
                                                                               py::arg("log_level") = verbosity);
}

void define_ilogger(py::module_ &m) {
    tvx::ClassBuilder b(m, "ILogger", py::tuple());
    b.doc("\n    Gives the deriving class default logging, through calls such as self._logger.info(...).\n    ");
    b.def("__init__", &init_ilogger, py::arg("logger_name") = py::none(),
          py::arg("verbosity") = here("LoggerManager").attr("DEFAULT_LOGGING_LEVEL"));
    b.build();
}

}  // namespace

void define(py::module_ &m) {
    here.hold(m);
    tvx::import("logging.config");  // dictConfig is read as logging.config when a logger is set up
    tvx::bind_imports(m, {{"logging", "logging"}, {"os", "os"}});
    py::dict config = default_configuration();
    m.attr("DEFAULT_LOGGING_CONFIGURATION") = config;
    m.attr("VALID_LOGGING_VERBOSITY_INPUTS") = py::set(here("logging").attr("_nameToLevel").attr("keys")());
    define_logger_manager(m, config);
    m.attr("get_logger") = here("LoggerManager").attr("get_and_update_logger");
    define_ilogger(m);
}

}  // namespace tarvex::common::logger_factory
