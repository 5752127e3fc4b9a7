#!/usr/bin/env python3
"""Writes the camera capability descriptions the camera-list tests load, with Python's own
XML writer (xml.etree), into tests/source/camera_lists/. Run it again after changing a case:
    /usr/bin/python3 tests/peers/source/camera_list_fixtures.py"""
import os
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "source", "camera_lists")
FEATURES = ["camera preset", "camera intelligent vexo", "camera people count", "camera whiteboard"]
WHITELIST = "corvane standard whitelist"


def description(nodes, ver="1", name="corvane description"):
    """nodes: list of (feature name, [ele values]); ver None leaves the attribute out."""
    root = ET.Element("config")
    attrs = {"name": name}
    if ver is not None:
        attrs["ver"] = ver
    protocol = ET.SubElement(root, "protocol", attrs)
    for feature, values in nodes:
        node = ET.SubElement(protocol, "node", {"name": feature})
        for value in values:
            ET.SubElement(node, "ele", {"name": WHITELIST, "value": value})
    return root


def write(name, root):
    ET.ElementTree(root).write(os.path.join(OUT, name + ".xml"), encoding="utf-8", xml_declaration=True)


def main():
    os.makedirs(OUT, exist_ok=True)
    # Every feature with its own list.
    write("all_four", description([(FEATURES[0], ["1a2b:3c4d"]), (FEATURES[1], ["5e6f:7a8b;*:1234"]),
                                   (FEATURES[2], ["abc:1;2;3:4:5;*:*"]), (FEATURES[3], [" 0x1A2B:zz"])]))
    write("version_0", description([(FEATURES[0], ["*:*"])], ver="0"))
    write("no_version", description([(FEATURES[0], ["*:*"])], ver=None))
    write("wrong_name", description([(FEATURES[0], ["*:*"])], name="corvane descriptions"))
    write("only_preset", description([(FEATURES[0], ["1a2b:3c4d"])]))
    # Two matching elements: the second wins; an element of another name and an unknown node
    # are skipped.
    root = description([(FEATURES[1], ["1111:2222", "3333:4444"]), ("camera zoom", ["*:*"])])
    node = root.find("protocol").find("node")
    ET.SubElement(node, "ele", {"name": "another list", "value": "*:*"})
    ET.SubElement(node, "ele", {"name": WHITELIST})  # no value: no match
    write("second_wins", root)
    write("empty_list", description([(FEATURES[0], [""])]))
    print("descriptions written to", os.path.normpath(OUT))


if __name__ == "__main__":
    main()
