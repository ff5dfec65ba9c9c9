#include "upnp/soap_request.h"
