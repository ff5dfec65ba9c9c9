#include "upnp/html_entities.h"
