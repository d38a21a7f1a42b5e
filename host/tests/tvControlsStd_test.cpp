#include "host/tvControlsStd.h"
