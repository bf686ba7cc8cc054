"""Describes an SVG document as an XML parser sees it, for the pairing image
tests: the XML declaration, then every element with its depth, namespaced
name and attributes, and any text between elements that is not blank.

usage: pairing_svg_layout.py FILE   (prints one JSON object)
"""
import json
import sys
import xml.parsers.expat


def main():
    described = {"declaration": None, "elements": [], "text": []}
    depth = 0
    parser = xml.parsers.expat.ParserCreate(namespace_separator=" ")

    def declaration(version, encoding, standalone):
        described["declaration"] = {"version": version, "encoding": encoding,
                                    "standalone": standalone}

    def start(name, attributes):
        nonlocal depth
        described["elements"].append({"depth": depth, "name": name, "attributes": attributes})
        depth += 1

    def end(_name):
        nonlocal depth
        depth -= 1

    def text(data):
        if data.strip():
            described["text"].append(data)

    parser.XmlDeclHandler = declaration
    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = text
    with open(sys.argv[1], "rb") as document:
        parser.ParseFile(document)
    print(json.dumps(described))


main()
