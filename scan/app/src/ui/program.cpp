// The scanning application's one application object.
#include <quillon_app.h>

CQuillonApp theApp;
