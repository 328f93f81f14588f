// Bag files and the directory decoder.
#pragma once

int AutoDecode();
int AutoBagRead();
