// Automatic posting of job directories.
#pragma once

// Runs the poster on its directory; returns 0 when done.
int AutoPostRun(int resume);
int MainUpload();
