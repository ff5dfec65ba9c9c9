#include "upnp/upnp_response.h"
