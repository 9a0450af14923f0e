#include "OptionBinding.h"

namespace options {

CPIPropertySheet* SheetWithNavigator(CCmdTarget* host)
{
    auto* sheet = dynamic_cast<CPIPropertySheet*>(host);
    if (!sheet || !sheet->GetNavigator()) return nullptr;
    return sheet;
}

int AddPagesToSheet(CPIPropertySheet* sheet, const std::vector<PageToAdd>& pages,
                    CPropertyPageTaskPanelGroupInfo& group, const std::string& groupCaption)
{
    if (!sheet) return 0;
    group.m_pages.clear();
    int added = 0;
    for (const PageToAdd& p : pages) {
        if (!p.page) continue;
        p.page->ResetForNewSheet();
        p.page->SetCaption(p.caption);
        sheet->AddPage(p.page);
        group.AddPage(p.page);
        ++added;
    }
    group.SetCaption(groupCaption);
    if (added) sheet->AddOptionGroup(&group);
    return added;
}

}  // namespace options
