// ConfigNode members: validation results and the web router.
#include "node_members.hpp"

namespace lorvane {
namespace node {
namespace {

const Name n_model_validate{"model_validate"}, n_validation_error{"ValidationError"},
    n_validation_result{"ValidationResult"}, n_errors{"errors"}, n_ctx{"ctx"}, n_pydantic_core{"pydantic_core"},
    n_to_json{"to_json"}, n_fastapi{"fastapi"}, n_body{"Body"},
    n_api_router{"APIRouter"}, n_rstrip{"rstrip"}, n_slash{"/"}, n_get{"get"}, n_post{"post"}, n_bool{"bool"},
    n_int{"int"}, n_str{"str"}, n_mock{"mock"}, n_dump_mock_yaml{"model_dump_mock_yaml"},
    n_validate_result{"get_validate_result"}, n_model_json_schema{"model_json_schema"},
    n_model_dump_yaml{"model_dump_yaml"}, n_schema_path{"/schema/"}, n_mock_path{"/mock/"}, n_yaml_path{"/yaml/"},
    n_validate_path{"/validate/"}, n_schema_summary{"获取`json-schema`"}, n_mock_summary{"获取模拟数据"},
    n_yaml_summary{"获取示例yaml数据"}, n_json_to_yaml_summary{"将json转化为yaml"},
    n_validate_summary{"校验json数据"};
const Keywords kw_result{"result"}, kw_result_detail{"result", "detail"}, kw_prefix{"prefix"},
    kw_summary{"summary"}, kw_model_summary{"response_model", "summary"}, kw_by_alias{"by_alias"},
    kw_yaml_options{"comment", "indent", "by_alias"};

// Values every JSON writer holds as they are.
bool plain_json_scalar(py::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    return value.is_none() || type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type ||
           type == &PyBool_Type;
}

// pydantic puts the exception a validator raised into `ctx["error"]`, which no JSON writer can hold,
// so a result carrying it could be neither sent by the web route nor dumped as JSON. Such values
// become their text; every other entry stays as `errors()` gave it. The list is fresh per call.
py::object json_writable(Globals g, py::object errors) {
    py::object to_json;
    for (py::handle entry : errors) {
        if (!PyDict_Check(entry.ptr())) continue;
        PyObject *found = PyDict_GetItemWithError(entry.ptr(), g.str(n_ctx).ptr());  // borrowed
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        // Held: the writer may run any code, the entry's own change included.
        py::object ctx = py::reinterpret_borrow<py::object>(found);
        if (!PyDict_Check(ctx.ptr())) continue;
        py::object items = require(PyDict_Items(ctx.ptr()));  // a snapshot, for the same reason
        for (py::handle item : items) {
            py::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
            if (plain_json_scalar(value)) continue;
            // Exceptions are the usual case and never writable; anything else is asked of pydantic's
            // own writer, which the web route and `model_dump_json` use.
            if (!PyExceptionInstance_Check(value.ptr())) {
                if (!to_json) to_json = g.attr(loaded_module(g, n_pydantic_core), n_to_json);
                PyObject *stack[] = {nullptr, value.ptr()};
                PyObject *written = PyObject_Vectorcall(to_json.ptr(), stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                        nullptr);
                if (written != nullptr) {
                    Py_DECREF(written);
                    continue;
                }
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                PyErr_Clear();
            }
            require(PyDict_SetItem(ctx.ptr(), key.ptr(), require(PyObject_Str(value.ptr())).ptr()));
        }
    }
    return errors;
}

// The pending error, normalised, as `except` would bind it; and the way back.
void take_error(py::object &type, py::object &value, py::object &trace) {
#if PY_VERSION_HEX >= 0x030C0000
    value = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
    type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())));
    PyObject *tb = PyException_GetTraceback(value.ptr());  // new reference or NULL
    trace = py::reinterpret_steal<py::object>(tb);
#else
    PyObject *t, *v, *tb;  // new references
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr) PyException_SetTraceback(v, tb);
    type = py::reinterpret_steal<py::object>(t);
    value = py::reinterpret_steal<py::object>(v);
    trace = py::reinterpret_steal<py::object>(tb);
#endif
}
void restore_error(py::object &type, py::object &value, py::object &trace) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)type;
    (void)trace;
    PyErr_SetRaisedException(value.release().ptr());
#else
    PyErr_Restore(type.release().ptr(), value.release().ptr(), trace.release().ptr());
#endif
}

// _get_schema(by_alias); a[0] is the captured class.
py::object get_schema(Globals g, Args a) {
    return g.method_kw(a[0], n_model_json_schema, {a[1]}, kw_by_alias);
}

// _json_to_yaml(data, comment, indent, by_alias)
py::object json_to_yaml(Globals g, Args a) {
    return g.method_kw(a[0], n_model_dump_yaml, {a[1], a[2], a[3]}, kw_yaml_options);
}

// `router.<verb>(path, **keywords)(handler)`, the decorator's return value dropped. The handler is
// asked for only once the route call returned, as a decorator expression would.
template <typename Handler>
void route(Globals g, py::handle router, const Name &verb, std::initializer_list<py::handle> args,
           const Keywords &keywords, Handler handler) {
    py::object decorator = g.method_kw(router, verb, args, keywords);
    call(decorator, handler());
}

}  // namespace

py::object get_validate_result(Globals g, Args a) {
    py::handle cls = a[0], data = a[1];
    // try: the failure it expects stays a pending Python error and is taken with the C API, never as
    // a C++ exception: unwinding and pybind11's error object (whose release looks the thread up
    // again) would cost more than the validation itself, most of all on the web server's threads.
    PyObject *stack[] = {cls.ptr(), data.ptr()};
    PyObject *validated = PyObject_VectorcallMethod(g.str(n_model_validate).ptr(), stack,
                                                    2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (validated != nullptr) {
        Py_DECREF(validated);
        try {
            return call_kw(g[n_validation_result], {Py_True}, g.keywords(kw_result));
        } catch (py::error_already_set &raised) {
            raised.restore();  // handled by the except clause below, like any error of the try block
        }
    }
    // except ValidationError as e:
    py::object e_type, e, e_trace;
    take_error(e_type, e, e_trace);
    Handling handled(e_type, e, e_trace);  // what the clause evaluates sees `e` as the exception being handled
    py::object validation_error = g[n_validation_error];
    if (!PyErr_GivenExceptionMatches(e_type.ptr(), validation_error.ptr())) {
        restore_error(e_type, e, e_trace);
        throw py::error_already_set();
    }
    py::object result_type = g[n_validation_result];
    py::object detail = json_writable(g, g.method(e, n_errors));
    return call_kw(result_type, {Py_False, detail}, g.keywords(kw_result_detail));
}

py::object get_api_router(Globals g, Args a) {
    py::handle cls = a[0], prefix = a[1];
    py::object schema_handler = Function(g, "_get_schema", get_schema)
                                    .qualname("ConfigNode.get_api_router.<locals>._get_schema")
                                    .capture("cls", py::reinterpret_borrow<py::object>(cls))
                                    .pos("by_alias").ann(g[n_bool]).def(py::bool_(false))
                                    .doc("Get the json schema of the model.")
                                    .make();
    py::object body_marker = call(g.attr(g[n_fastapi], n_body), Py_Ellipsis);
    py::object yaml_handler = Function(g, "_json_to_yaml", json_to_yaml)
                                  .qualname("ConfigNode.get_api_router.<locals>._json_to_yaml")
                                  .pos("data").ann(py::reinterpret_borrow<py::object>(cls)).def(body_marker)
                                  .pos("comment").ann(g[n_bool]).def(py::bool_(true))
                                  .pos("indent").ann(g[n_int]).def(py::int_(2))
                                  .pos("by_alias").ann(g[n_bool]).def(py::bool_(false))
                                  .returns(g[n_str])
                                  .doc("提交json，若能通过校验，则将其转换为`yaml`格式的字符串，否则返回校验错误原因")
                                  .make();
    py::object path_prefix = g.method(prefix, n_rstrip, g.str(n_slash));
    py::object router = call_kw(g.attr(g[n_fastapi], n_api_router), {path_prefix}, g.keywords(kw_prefix));

    route(g, router, n_get, {g.str(n_schema_path), g.str(n_schema_summary)}, kw_summary,
          [&] { return schema_handler; });
    route(g, router, n_get, {g.str(n_mock_path), cls, g.str(n_mock_summary)}, kw_model_summary,
          [&] { return g.attr(cls, n_mock); });
    route(g, router, n_get, {g.str(n_yaml_path), g.str(n_yaml_summary)}, kw_summary,
          [&] { return g.attr(cls, n_dump_mock_yaml); });
    route(g, router, n_post, {g.str(n_yaml_path), g.str(n_json_to_yaml_summary)}, kw_summary,
          [&] { return yaml_handler; });
    route(g, router, n_post, {g.str(n_validate_path), g.str(n_validate_summary)}, kw_summary,
          [&] { return g.attr(cls, n_validate_result); });
    return router;
}

}  // namespace node
}  // namespace lorvane
