#pragma once
// The device description and the three fixed service descriptions.
#include <string>
#include <string_view>

namespace mirava::upnp {

extern const std::string_view AV_TRANSPORT_SCPD;
extern const std::string_view RENDERING_CONTROL_SCPD;
extern const std::string_view CONNECTION_MANAGER_SCPD;

// The device description with the escaped friendly name and UDN in place.
std::string device_description(std::string_view friendly_name, std::string_view udn);

}  // namespace mirava::upnp
