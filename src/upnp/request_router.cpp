#include "upnp/request_router.h"
