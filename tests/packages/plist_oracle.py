#!/usr/bin/env python3
"""Python's plistlib as the reference reader and writer of package files.

  plist_oracle.py dump FILE    print FILE as canonical JSON (dates as "date:ISO", data as "data:HEX")
  plist_oracle.py write FILE   write a sample package with dates, integers, booleans and nested arrays
  plist_oracle.py keys FILE    print the key order of the root and of the first entry, as stored
"""
import datetime
import json
import plistlib
import re
import sys


def canonical(value):
    if isinstance(value, dict):
        return {k: canonical(v) for k, v in value.items()}
    if isinstance(value, list):
        return [canonical(v) for v in value]
    if isinstance(value, datetime.datetime):
        return "date:" + value.strftime("%Y-%m-%dT%H:%M:%SZ")
    if isinstance(value, bytes):
        return "data:" + value.hex()
    return value


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "dump":
        with open(path, "rb") as f:
            print(json.dumps(canonical(plistlib.load(f)), sort_keys=True, ensure_ascii=False))
    elif command == "write":
        package = {
            "name": "Python Package ü",
            "iOSSmartCopy": "Last 3 Months",
            "shouldAddiOSDatabaseToPackage": False,
            "targetRootSmartDir": "Books",
            "files": [
                {
                    "fileName": "Databases/Python.halvena",
                    "fileSize": 4096,
                    "fileModificationDate": datetime.datetime(2011, 3, 13, 7, 6, 40),
                    "hash": "ab" * 32,
                    "title": "Python",
                    "iOSDatabase": True,
                },
                {
                    "fileName": "Books/Big & <odd> name.m4v",
                    "fileSize": 5000000000,
                    "fileModificationDate": datetime.datetime(1999, 12, 31, 23, 59, 59),
                    "hash": "0" * 64,
                    "title": "Big",
                    "releaseDate": datetime.datetime(2010, 1, 1, 0, 0, 0),
                    "shouldiOSSync": True,
                    "extra": [[1, 2, [3]], {"nested": [True, False]}],
                },
            ],
        }
        with open(path, "wb") as f:
            plistlib.dump(package, f, fmt=plistlib.FMT_XML)
    elif command == "keys":
        text = open(path, encoding="utf-8").read()
        print(json.dumps(re.findall(r"<key>([^<]*)</key>", text)))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
