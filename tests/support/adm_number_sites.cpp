/*
 * Makes an ADM document with a value at each number site and finds where those values stand in its
 * text. every_number_adm gives the spec, every_number_axml turns it into text and adds elements
 * the builder has no field for, and adm_number_places walks that or another axml and returns byte
 * ranges. The ranges hold only for the unchanged text: a replacement of another length shifts the
 * later ones, so edit a fresh copy each time.
 */
#include "support/adm_number_sites.hpp"

#include <optional>
#include <stdexcept>

#include "core/xml.hpp"
#include "readers/adm_xml.hpp"

namespace tavik::test {

AdmSpec every_number_adm() {
    AdmSpec adm;
    adm.bed = bed_channels(BedLayout::seven_one_two, LabelFamily::dolby);
    AdmBlockSpec lead = cartesian_block(0.0, 0.5, {-0.5f, 0.5f, 0.0f});
    lead.gain = 0.8f;
    lead.jump_position = true;
    lead.interpolation_length = 0.01;
    lead.divergence = 0.2f;
    lead.azimuth_range = 30.0f;
    lead.channel_lock = true;
    lead.max_distance = 0.5f;
    lead.zone_exclusion = {{-1.0f, -0.7f, -1.0f, 1.0f, -1.0f, 1.0f}};
    adm.objects.push_back({"Lead", {lead}});
    AdmBlockSpec pad{.rtime = 0.0, .duration = 0.5, .polar = {{30.0f, 10.0f, 1.0f}}, .gain = -3.0f};
    pad.gain_in_db = true;
    adm.objects.push_back({"Pad", {pad}});
    return adm;
}

std::string every_number_axml(const AdmSpec& adm) {
    std::string axml = adm_axml(adm);
    const auto end_of_block = [&](std::size_t from) { return axml.find("</audioBlockFormat>", from); };
    // Searching for the whole attribute skips the audioObject and audioPackFormat, which also
    // carry the name Lead. Without such a channel the search gives npos and insert throws
    // std::out_of_range.
    axml.insert(end_of_block(axml.find("audioChannelFormatName=\"Lead\"")),
                "<width>10</width><depth>0.2</depth><height>5</height>");
    // The space after the name keeps this from matching audioChannelFormatIDRef, which comes
    // earlier in the packs. The first hit is the first bed channel.
    axml.insert(end_of_block(axml.find("<audioChannelFormat ")), "<gain>0.9</gain>");
    return axml;
}

std::vector<AdmNumberPlace> adm_number_places(std::string_view axml) {
    std::vector<AdmNumberPlace> out;
    XmlReader reader(axml);
    std::optional<AdmNumberPlace> channel;  // the open channel: its name and kind
    std::optional<AdmNumberPlace> text;     // an element whose text is a site, awaiting its text
    // Pointer subtraction works only for views into `axml` itself, so pass it raw views from the
    // reader, not decoded copies.
    const auto offset = [&](std::string_view inside) { return static_cast<std::size_t>(inside.data() - axml.data()); };
    for (;;) {
        auto ev = reader.next();
        if (!ev) throw std::runtime_error(ev.error().full());
        if (ev->kind == XmlEventKind::eof) return out;
        const std::string_view name = xml_local_name(ev->name);
        if (ev->kind == XmlEventKind::end) {
            if (name == "audioChannelFormat") channel.reset();
            // Drops a site whose element closed without text, so that it cannot claim the text of
            // a later element.
            text.reset();
            continue;
        }
        if (ev->kind == XmlEventKind::text) {
            if (text) {
                text->at = offset(ev->content);
                text->size = ev->content.size();
                out.push_back(*text);
                text.reset();
            }
            continue;
        }
        if (ev->kind != XmlEventKind::start && ev->kind != XmlEventKind::empty) continue;
        if (name == "audioChannelFormat") {
            channel = AdmNumberPlace{};
            channel->channel = xml_find_attribute(ev->content, "audioChannelFormatName").value_or("");
            // A missing typeDefinition compares unequal, so the channel counts as no bed.
            channel->bed = xml_find_attribute(ev->content, "typeDefinition") == "DirectSpeakers";
            continue;
        }
        if (!channel) continue;
        // The loop goes on after a match, so an element listed for both its text and an attribute
        // gives a place for each.
        for (std::size_t s = 0; s < kAdmNumberSites.size(); ++s) {
            const AdmNumberSite& site = kAdmNumberSites[s];
            if (site.element != name) continue;
            AdmNumberPlace place = *channel;
            place.site = s;
            if (site.attribute.empty()) {
                place.what = std::string(name);
                if (auto c = xml_find_attribute(ev->content, "coordinate")) place.what += " " + *c;
                // An empty element has no text to wait for, so it gives no place.
                if (ev->kind == XmlEventKind::start) text = place;
                continue;
            }
            // Walks the attributes by hand because the place needs the position of the raw value,
            // not just its decoded text.
            XmlAttributes attributes(ev->content);
            for (;;) {
                auto a = attributes.next();
                if (!a) throw std::runtime_error(a.error().full());
                if (!*a) break;
                if (xml_local_name((*a)->name) != site.attribute) continue;
                place.what = std::string(site.attribute);
                place.at = offset((*a)->raw_value);
                place.size = (*a)->raw_value.size();
                out.push_back(place);
                break;
            }
        }
    }
}

}  // namespace tavik::test
