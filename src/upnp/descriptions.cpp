#include "upnp/descriptions.h"
