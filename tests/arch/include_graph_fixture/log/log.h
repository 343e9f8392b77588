// A logger that reaches up into the flasher.
#pragma once
#include "flash/flasher.h"
