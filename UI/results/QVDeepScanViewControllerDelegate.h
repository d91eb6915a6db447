#pragma once
// The deep-scan offer's owner: told when the offer's close button is pressed.

class QVDeepScanViewControllerDelegate {
public:
    virtual ~QVDeepScanViewControllerDelegate() = default;
    virtual void popupViewHidden() = 0;
};
