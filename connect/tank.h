/*
 * Names the shared command set "Velk Tank" through the device_name() override; all other behaviour
 * is inherited.
 */
#pragma once

#include "connect/common.h"

namespace velk {

class VelkTankCommands : public VelkCommonCommands {
public:
    static constexpr std::string_view DEVICE_NAME = "Velk Tank";
    using VelkCommonCommands::VelkCommonCommands;
    std::string_view device_name() const override { return DEVICE_NAME; }
};

}  // namespace velk
