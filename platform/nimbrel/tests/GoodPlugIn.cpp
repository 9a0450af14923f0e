// A plug-in bound to the test host frame; it traces what it sees and when.
#include "Nimbrel.h"

#include <string>

namespace {

class CGoodPlugInMap : public CPlugInMap {
    DECLARE_RUNTIME_CLASS(CGoodPlugInMap)
public:
    explicit CGoodPlugInMap(bool build)
    {
        if (!build) {
            AddObject(this);
            return;
        }
        MapMessage(WM_USER + 5, [this](WPARAM, LPARAM) -> LRESULT {
            CPlugInApp::OutputLogString(std::string("good:") + (IsPreCall() ? "pre" : IsPostCall() ? "post" : "none"));
            return 0;
        });
        MapCommand(40001,
                   [this] { CPlugInApp::OutputLogString(std::string("good:cmd:") + (IsPreCall() ? "pre" : "post")); });
    }
    CPlugInMap* GetInstance() override
    {
        static CGoodPlugInMap* working = new CGoodPlugInMap(true);
        return working;
    }
    bool IsPlugInFor(CCmdTarget* host) override { return HostClassIs(host, "CTestHostFrame"); }
};

IMPLEMENT_RUNTIME_CLASS(CGoodPlugInMap, CPlugInMap)

CGoodPlugInMap s_register(false);

// Plug-in libraries have an application object of their own.
CPlugInApp s_goodApp("good");

}  // namespace
