// A DLL the GPU runtime test puts into a package folder: loadable by bare
// name only once that folder is registered.
extern "C" __declspec(dllexport) int loquanta_probe_value() { return 4242; }
