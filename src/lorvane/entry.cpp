// The extension's entry point, the module table and the finder that makes the six modules importable.
#include <dlfcn.h>

#include "modules.hpp"

extern "C" PyMODINIT_FUNC PyInit_lorvane();

namespace lorvane {
namespace {

struct ModuleRow {
    std::string name;
    void (*statements)(py::handle module);
    bool package;
};

// The finder searches the rows in this order; registration may prefix the names once.
std::vector<ModuleRow> &module_table() {
    static std::vector<ModuleRow> table = {
        {"lorvane", package_statements, true},
        {"lorvane.cli", cli_statements, false},
        {"lorvane.decorators", decorators_statements, false},
        {"lorvane.leaf", leaf_statements, false},
        {"lorvane.node", node_statements, false},
        {"lorvane.utils", utils_statements, false},
    };
    return table;
}

bool registered = false;  // under the interpreter lock; set once registration has finished

const ModuleRow *find_row(const std::string &name) {
    for (const auto &row : module_table())
        if (row.name == name) return &row;
    return nullptr;
}

// The directory that holds the extension file, as the interpreter loaded it.
std::string extension_dir() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&PyInit_lorvane), &info) == 0 || info.dli_fname == nullptr) return "";
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The file a module reports: no such file exists; it places the modules inside a package directory.
std::string file_of(const ModuleRow &row) {
    std::string last = row.package ? "__init__" : row.name.substr(row.name.rfind('.') + 1);
    return extension_dir() + "/lorvane/" + last + ".py";
}

py::dict sys_modules() { return py::module_::import("sys").attr("modules"); }

void set_module_attributes(py::handle module, py::handle finder, const ModuleRow &row) {
    std::string name = py::cast<std::string>(module.attr("__name__"));
    auto dot = name.rfind('.');
    if (row.package) module.attr("__package__") = name;
    else if (dot != std::string::npos) module.attr("__package__") = name.substr(0, dot);
    py::dict ns = module.attr("__dict__");
    if (!ns.contains("__builtins__")) module.attr("__builtins__") = py::module_::import("builtins").attr("__dict__");
    module.attr("__loader__") = finder;
    py::object spec = py::getattr(module, "__spec__", py::none());
    if (spec.is_none()) spec = py::module_::import("importlib._bootstrap").attr("_spec_from_module")(module);
    module.attr("__spec__") = spec;
    module.attr("__doc__") = py::none();
    py::str file(file_of(row));
    module.attr("__file__") = file;
    py::list path;
    if (row.package) {
        path.append(py::module_::import("os.path").attr("dirname")(file));
        module.attr("__path__") = path;
    }
    spec.attr("origin") = file;
    spec.attr("has_location") = true;
    if (row.package) spec.attr("submodule_search_locations") = path;
    module.attr("__cached__") = py::none();
}

// An extension file `<last><suffix>` in a directory of the parent package's `__path__`.
py::object find_extension_file(const std::string &name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return py::none();
    const ModuleRow *parent = find_row(name.substr(0, dot));
    if (parent == nullptr || !parent->package) return py::none();
    py::dict modules = sys_modules();
    if (!modules.contains(parent->name)) return py::none();
    py::object dirs = py::getattr(modules[py::str(parent->name)], "__path__", py::none());
    if (dirs.is_none()) return py::none();
    py::module_ os_path = py::module_::import("os.path");
    py::object suffixes = py::module_::import("importlib.machinery").attr("EXTENSION_SUFFIXES");
    std::string last = name.substr(dot + 1);
    for (py::handle dir : dirs) {
        if (!PyUnicode_Check(dir.ptr())) continue;
        for (py::handle suffix : suffixes) {
            py::object candidate = os_path.attr("join")(dir, py::str(last) + py::reinterpret_borrow<py::str>(suffix));
            if (truthy(os_path.attr("isfile")(candidate))) return candidate;
        }
    }
    return py::none();
}

// A sub-extension found in the package directory loads as an ordinary extension module; the
// import system then takes the module it finds in `sys.modules`.
void load_extension(const std::string &name) {
    py::object file = find_extension_file(name);
    if (file.is_none()) {
        PyErr_SetImportError(py::str("No module named {!r}").format(name).ptr(), py::str(name).ptr(), nullptr);
        throw py::error_already_set();
    }
    py::object loader = py::module_::import("importlib.machinery").attr("ExtensionFileLoader")(name, file);
    py::object spec = py::module_::import("importlib.util").attr("spec_from_file_location")(name, file, "loader"_a = loader);
    py::object module = py::module_::import("importlib._bootstrap").attr("module_from_spec")(spec);
    sys_modules()[py::str(name)] = module;
    loader.attr("exec_module")(module);
}

py::object make_finder_class(const std::string &package);

// Registration: prefix the table for a dotted package name, insert the finder at index 2 of sys.meta_path.
py::object register_finder(const std::string &package) {
    auto dot = package.rfind('.');
    if (dot != std::string::npos) {
        std::string prefix = package.substr(0, dot + 1), own = package.substr(dot + 1);
        for (auto &row : module_table())
            if (row.name == own || row.name.rfind(own + ".", 0) == 0) row.name = prefix + row.name;
    }
    py::object finder = make_finder_class(package);
    py::module_::import("sys").attr("meta_path").attr("insert")(2, finder());
    registered = true;
    return finder;
}

// The registered finder's class, when the package body runs again outside the finder's own loading.
py::object registered_finder(const std::string &package) {
    for (py::handle entry : py::module_::import("sys").attr("meta_path")) {
        py::handle type = py::type::handle_of(entry);
        if (py::getattr(type, "__qualname__", py::none()).equal(py::str("ModuleFinder")) &&
            py::getattr(type, "__module__", py::none()).equal(py::str(package)))
            return py::reinterpret_borrow<py::object>(type);
    }
    return make_finder_class(package);
}

// Package body: registration on its first run, the attributes, then the package's own statements.
// Its failure happens inside the extension loader, before the import system's clean-up applies,
// so it takes the package out of sys.modules itself.
void run_package_body(py::handle module, py::object finder) {
    std::string name = py::cast<std::string>(module.attr("__name__"));
    try {
        if (!registered) finder = register_finder(name);
        else if (finder.is_none()) finder = registered_finder(name);
        const ModuleRow *row = find_row(name);
        if (row == nullptr || !row->package) throw py::import_error("no package row for " + name);
        set_module_attributes(module, finder, *row);
        run_module_body(module, row->statements);
    } catch (...) {  // any failure, a C++ one included, leaves the package out
        if (PyObject_DelItem(sys_modules().ptr(), py::str(name).ptr()) < 0) PyErr_Clear();
        throw;
    }
}

void exec_module(py::object finder, py::object module) {
    std::string name = py::cast<std::string>(module.attr("__name__"));
    const ModuleRow *row = find_row(name);
    if (row == nullptr) return load_extension(name);
    sys_modules()[py::str(name)] = module;
    if (row->package) return run_package_body(module, finder);
    set_module_attributes(module, finder, *row);
    run_module_body(module, row->statements);
}

// Called for every import in the process: names that are not the package's return at once, before
// anything is imported here (importing from inside a finder re-enters it).
py::object find_spec(py::object finder, const std::string &fullname, py::object, py::object) {
    const ModuleRow *row = find_row(fullname);
    if (row == nullptr && find_extension_file(fullname).is_none()) return py::none();
    py::object module_spec = py::module_::import("importlib._bootstrap").attr("ModuleSpec");
    if (row != nullptr) return module_spec(fullname, finder, "is_package"_a = row->package, "origin"_a = file_of(*row));
    return module_spec(fullname, finder);
}

py::object create_module(py::object, py::object spec) {
    return require(PyModule_NewObject(spec.attr("name").ptr()));
}

py::object make_finder_class(const std::string &package) {
    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    py::dict ns;
    ns["__module__"] = package;
    ns["__qualname__"] = "ModuleFinder";
    ns["__doc__"] = "Finds and loads the modules of the package.";
    ns["find_spec"] = classmethod(py::cpp_function(find_spec, py::name("find_spec"), py::arg("cls"), py::arg("fullname"),
                                                   py::arg("path") = py::none(), py::arg("target") = py::none()));
    ns["create_module"] = classmethod(py::cpp_function(create_module, py::name("create_module"), py::arg("cls"), py::arg("spec")));
    ns["exec_module"] = classmethod(py::cpp_function(exec_module, py::name("exec_module"), py::arg("cls"), py::arg("module")));
    return py::module_::import("builtins").attr("type")("ModuleFinder", py::make_tuple(py::module_::import("builtins").attr("object")), ns);
}

// After the entry point returns, the extension loader writes the extension file into the package's
// dict and then assigns its own spec once, as an attribute. The package's class is this one-shot
// subclass until then: it drops that assignment, puts the package's `__file__` back and turns the
// package into a plain module again.
py::object one_shot_setattr(Globals, Args a) {
    py::handle file = a[0], self = a[1], name = a[2], value = a[3];
    if (name.equal(py::str("__spec__"))) {
        require(PyDict_SetItemString(py::handle(self).attr("__dict__").ptr(), "__file__", file.ptr()));
        require(PyObject_GenericSetAttr(self.ptr(), py::str("__class__").ptr(), reinterpret_cast<PyObject *>(&PyModule_Type)));
        return py::none();
    }
    require(PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()));
    return py::none();
}

void keep_own_file_and_spec(py::handle package) {
    Globals g(package.attr("__dict__"));
    py::object setattr = Function(g, "__setattr__", one_shot_setattr)
                             .qualname("module.__setattr__")
                             .pos("self").pos("name").pos("value")
                             .capture("file", package.attr("__file__"))
                             .make();
    py::dict ns("__slots__"_a = py::tuple(), "__setattr__"_a = setattr, "__module__"_a = package.attr("__name__"));
    py::object one_shot = py::module_::import("builtins").attr("type")(
        "module", py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyModule_Type))), ns);
    package.attr("__class__") = one_shot;
}

// State size 0 rather than -1 (neither keeps state in the module): for -1 the interpreter hands a
// sub-interpreter that imports the extension after the main one a copy of the main interpreter's
// package dict, without calling the entry point; for 0 it calls the entry point, which refuses.
PyModuleDef package_def = {PyModuleDef_HEAD_INIT, "lorvane", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject *init_package() {
    PyObject *created = PyModule_Create2(&package_def, 1013);
    if (created == nullptr) return nullptr;
    try {
        py::object module = py::reinterpret_steal<py::object>(created);
        // The interpreter's package context, when set, already named the module (P.lorvane).
        static std::string name;
        name = py::cast<std::string>(module.attr("__name__"));
        package_def.m_name = name.c_str();
        sys_modules()[py::str(name)] = module;
        run_package_body(module, py::none());
        keep_own_file_and_spec(module);
        return module.release().ptr();
    } catch (...) {
        set_python_error();
    }
    return nullptr;
}

// The module table, the registration mark, the module definition's name and pybind11's internals are
// process-wide and made for the main interpreter, so a sub-interpreter is refused before any of
// them is touched; hence raw C API only.
bool refuse_subinterpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyObject *message = PyUnicode_FromString("sub-interpreters are not supported: lorvane can only be imported in the main interpreter");
    PyObject *name = message == nullptr ? nullptr : PyUnicode_FromString("lorvane");
    if (name != nullptr) PyErr_SetImportError(message, name, nullptr);  // borrows both
    Py_XDECREF(name);
    Py_XDECREF(message);
    return true;
}

}  // namespace
}  // namespace lorvane

extern "C" PyMODINIT_FUNC PyInit_lorvane() {
    if (lorvane::refuse_subinterpreter()) return nullptr;
    PYBIND11_CHECK_PYTHON_VERSION
    return lorvane::init_package();
}
