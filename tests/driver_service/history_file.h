// Reading the history file as the service writes it: a 512-byte header, then 256-byte
// record slots of comma-separated text padded with spaces.
#pragma once

#include <string>
#include <vector>

// The 256 bytes of slot k.
inline std::string Slot(const std::string& file, size_t k)
{
    size_t at = 512 + 256 * k;
    return at < file.size() ? file.substr(at, 256) : std::string();
}
// A slot's record text without its padding.
inline std::string Record(const std::string& file, size_t k)
{
    std::string s = Slot(file, k);
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}
inline std::string EventOf(const std::string& file, size_t k) { return Slot(file, k).substr(2, 16); }
// The comma-separated column c (0-based) of slot k.
inline std::string Column(const std::string& file, size_t k, size_t c)
{
    std::string s = Record(file, k).substr(2);
    size_t start = 0;
    for (size_t i = 0; i < c; i++) {
        start = s.find(',', start) + 1;
    }
    return s.substr(start, s.find(',', start) - start);
}
// The event names of every slot in file order.
inline std::vector<std::string> Events(const std::string& file)
{
    std::vector<std::string> out;
    for (size_t k = 0; 512 + 256 * (k + 1) <= file.size(); k++) {
        out.push_back(EventOf(file, k));
    }
    return out;
}
inline std::string HeadOffset(const std::string& file) { return file.substr(0, 24); }


// The column titles of the header, after its first 24 bytes.
inline const std::string kHistoryTitles =
    "EVENT IDENTIFIER,DATE,TIME,CTRL,FLAGS,Nom Avail Cap (mAh),Full Avail Capacity (mAh),Remain Cap (mAh),"
    "Full Charge Cap (mAh),Avg Current (mA),Max Load Current (mA),Avail Energy (10 mWh),Avg Power (10 mW),"
    "Cycle Count,AC Line Status,Batt Flag,Battery Life Percent,Batt Life (min),Batt Full Life (min),"
    "Backup Battery Flag,Battery Voltage (mV),Battery Current (mA),Batt Avg Interval (msec),"
    "Battery Consumed (mAh),Batt Temp (0.1 C),Battery Chemistry,Serial Number,AUTH,";

// A whole header whose first 24 bytes are offsetText.
inline std::string Head(const char* offsetText) { return std::string(offsetText) + kHistoryTitles + std::string(26, ' '); }
// A record text padded to its slot.
inline std::string Padded(const std::string& s) { return s + std::string(256 - s.size(), ' '); }
