/*
 * Names the shared command set "Velk Unit" through the device_name() override; all other behaviour
 * is inherited.
 */
#pragma once

#include "connect/common.h"

namespace velk {

class VelkUnitCommands : public VelkCommonCommands {
public:
    static constexpr std::string_view DEVICE_NAME = "Velk Unit";
    using VelkCommonCommands::VelkCommonCommands;
    std::string_view device_name() const override { return DEVICE_NAME; }
};

}  // namespace velk
