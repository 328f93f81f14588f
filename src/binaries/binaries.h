// Bag files and the directory decoder.
#pragma once

// The directory decoder (decode.h).
int AutoDecode();
// Bag reading at start-up; a stand-in until bag reading is built.
int AutoBagRead();
