// How an option plug-in's map adds its pages to an options sheet, on the
// sheet's WM_CREATE in the pre phase.
#pragma once

#include "Nimbrel.h"

#include <string>
#include <vector>

namespace options {

struct PageToAdd {
    CPropertyPage* page = nullptr;
    std::string caption;
};

// The class name the option maps bind to.
constexpr const char* kSheetClassName = "COptionsPropertySheet";

// The host as an options sheet with its navigator, or null (then the map
// adds nothing).
CPIPropertySheet* SheetWithNavigator(CCmdTarget* host);

// Adds the pages in order (each made fresh for the new sheet and captioned),
// rebuilds the group's page list from them and registers the group. The
// group list is rebuilt for every sheet, so a second sheet shows each page
// once. Returns the number of pages added.
int AddPagesToSheet(CPIPropertySheet* sheet, const std::vector<PageToAdd>& pages,
                    CPropertyPageTaskPanelGroupInfo& group, const std::string& groupCaption);

// What every option map shares. The static prototype (built with false)
// registers itself when its library loads; the working instance, built with
// true on the first GetInstance, adds its pages on the sheet's WM_CREATE in
// the pre phase and takes the sheet's WM_SIZE and WM_MOVE as handled.
template <class Map>
class SheetPlugInMap : public CPlugInMap {
public:
    bool IsPlugInFor(CCmdTarget* host) override { return HostClassIs(host, kSheetClassName); }
    CPlugInMap* GetInstance() override
    {
        static Map* live = new Map(true);
        return live;
    }

protected:
    explicit SheetPlugInMap(bool working)
    {
        if (!working) {
            AddObject(this);
            return;
        }
        MapMessage(WM_CREATE, [this](WPARAM, LPARAM) -> LRESULT {
            if (IsPreCall()) OnSheetCreate();
            return 0;
        });
        MapMessage(WM_SIZE, [](WPARAM, LPARAM) -> LRESULT { return 0; });
        MapMessage(WM_MOVE, [](WPARAM, LPARAM) -> LRESULT { return 0; });
    }

    virtual void OnSheetCreate() = 0;
};

}  // namespace options
