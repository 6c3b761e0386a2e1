/*
 * Copies values across the Python boundary in both directions, so that neither side keeps a
 * pointer into the other's memory.
 */
#include "python/convert.h"

#include <charconv>

#include <vector>

namespace velk::python {

py::bytes to_python(const Bytes& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

Bytes from_buffer(const py::buffer& buffer) {
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes; when the object cannot give that, Python
    // has set the error raised here.
    if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_SIMPLE) != 0) {
        throw py::error_already_set();
    }
    const auto* begin = static_cast<const std::uint8_t*>(view.buf);
    Bytes data(begin, begin + view.len);
    PyBuffer_Release(&view);
    return data;
}

double to_python(float value) {
    return shortest_double(value);
}

py::object version_tuple(const std::string& text) {
    std::vector<int> numbers;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        int number = 0;
        const auto [next, error] = std::from_chars(at, end, number);
        // "v1.2" stops here with no digit read, "1.2-rc" at the '-', and a number too large for
        // int by its error code.
        if (error != std::errc() || (next != end && *next != '.')) {
            return py::none();
        }
        numbers.push_back(number);
        at = next == end ? end : next + 1;
    }
    return numbers.empty() ? py::object(py::none()) : py::object(to_python_tuple(numbers));
}

}  // namespace velk::python
