// The parts of the module, each adding its names to it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "python/device.h"
#include "service/session.h"

namespace velk::python {

namespace py = pybind11;

// Device, SoundInfo and FlashResult.
void bind_device(py::module_& module);

// Python's hold on a device: dropping it closes the port (on the device's
// thread) and delivers what the closing logged.
struct DeviceDeleter {
    void operator()(Device* device) const;
};
using DeviceHolder = std::unique_ptr<Device, DeviceDeleter>;

// A device found and opened as `options` says, waiting with the GIL
// released (Ctrl+C is raised once the wait has ended).
DeviceHolder open_device(velk::LinkOptions options);

}  // namespace velk::python
