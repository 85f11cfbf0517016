// The basic build. The module is used only through its class, CCaptureManager, which is
// registered with the object runtime when the program loads; the entry point has nothing to do.
int main() { return 0; }
