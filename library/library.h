// The document library: reading documents into text, collecting and
// watching folders, embedding documents into searchable passages, choosing
// the passages an answer cites, and exporting meetings as Markdown and Word.
//
// Everything here runs on job threads; nothing touches the GUI.
#pragma once
