// The DMAP decoder and its content-code table.
#include "server/dmap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/platform/util/byte_order.h"

namespace {

// Walks a buffer of tagged fields and turns them into typed callbacks, with a sorted table of
// codes deciding how a value is read. Both decode entry points end in a short-lived decoder
// object: fields() cuts a byte range into fields, and report() looks up the code, settles the kind
// and calls back. For a container, report() calls fields() again on the value and hands down the
// container's table entry, since list items may take their kind from it. The table is constant,
// and position and depth live on the stack, so calls share nothing they write.
constexpr size_t kFieldHeader = 8;

// Sorted by the 4 code bytes as unsigned values, for the binary search of dmap_find_code.
constexpr dmap_code_entry kCodes[] = {
    {"abal", DMAP_KIND_CONTAINER, DMAP_KIND_TEXT, "daap.browsealbumlisting"},
    {"abar", DMAP_KIND_CONTAINER, DMAP_KIND_TEXT, "daap.browseartistlisting"},
    {"abcp", DMAP_KIND_CONTAINER, DMAP_KIND_TEXT, "daap.browsecomposerlisting"},
    {"abgn", DMAP_KIND_CONTAINER, DMAP_KIND_TEXT, "daap.browsegenrelisting"},
    {"abpl", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.baseplaylist"},
    {"abro", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "daap.databasebrowse"},
    {"adbs", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "daap.databasesongs"},
    {"aeAD", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "com.apple.itunes.adam-ids-array"},
    {"aeAI", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.itms-artistid"},
    {"aeCD", DMAP_KIND_BYTES, DMAP_KIND_NONE, "com.apple.itunes.flat-chapter-data"},
    {"aeCF", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.cloud-flavor-id"},
    {"aeCI", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.itms-composerid"},
    {"aeCK", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.cloud-library-kind"},
    {"aeCM", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.cloud-status"},
    {"aeCR", DMAP_KIND_TEXT, DMAP_KIND_NONE, "com.apple.itunes.content-rating"},
    {"aeCS", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.artworkchecksum"},
    {"aeCU", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.cloud-user-id"},
    {"aeCd", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.cloud-id"},
    {"aeDP", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.drm-platform-id"},
    {"aeDR", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.drm-user-id"},
    {"aeDV", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.drm-versions"},
    {"aeEN", DMAP_KIND_TEXT, DMAP_KIND_NONE, "com.apple.itunes.episode-num-str"},
    {"aeES", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.episode-sort"},
    {"aeGD", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.gapless-enc-dr"},
    {"aeGE", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.gapless-enc-del"},
    {"aeGH", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.gapless-heur"},
    {"aeGI", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.itms-genreid"},
    {"aeGR", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.gapless-resy"},
    {"aeGU", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.gapless-dur"},
    {"aeGs", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.can-be-genius-seed"},
    {"aeHC", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.has-chapter-data"},
    {"aeHD", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.is-hd-video"},
    {"aeHV", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.has-video"},
    {"aeK1", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.drm-key1-id"},
    {"aeK2", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.drm-key2-id"},
    {"aeMC", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.playlist-contains-media-type-count"},
    {"aeMK", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.mediakind"},
    {"aeMX", DMAP_KIND_TEXT, DMAP_KIND_NONE, "com.apple.itunes.movie-info-xml"},
    {"aeMk", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.extended-media-kind"},
    {"aeND", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.non-drm-user-id"},
    {"aeNN", DMAP_KIND_TEXT, DMAP_KIND_NONE, "com.apple.itunes.network-name"},
    {"aeNV", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.norm-volume"},
    {"aePC", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.is-podcast"},
    {"aePI", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.itms-playlistid"},
    {"aePP", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.is-podcast-playlist"},
    {"aePS", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.special-playlist"},
    {"aeRD", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.rental-duration"},
    {"aeRP", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.rental-pb-start"},
    {"aeRS", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.rental-start"},
    {"aeRU", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.rental-pb-duration"},
    {"aeRf", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.is-featured"},
    {"aeSE", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.store-pers-id"},
    {"aeSF", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.itms-storefrontid"},
    {"aeSG", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.saved-genius"},
    {"aeSI", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.itms-songid"},
    {"aeSN", DMAP_KIND_TEXT, DMAP_KIND_NONE, "com.apple.itunes.series-name"},
    {"aeSP", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.smart-playlist"},
    {"aeSU", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.season-num"},
    {"aeSV", DMAP_KIND_VERSION, DMAP_KIND_NONE, "com.apple.itunes.music-sharing-version"},
    {"aeXD", DMAP_KIND_TEXT, DMAP_KIND_NONE, "com.apple.itunes.xid"},
    {"aecp", DMAP_KIND_TEXT, DMAP_KIND_NONE, "com.apple.itunes.collection-description"},
    {"aels", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.liked-state"},
    {"aemi", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "com.apple.itunes.media-kind-listing-item"},
    {"aeml", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "com.apple.itunes.media-kind-listing"},
    {"agac", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.groupalbumcount"},
    {"agma", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.groupmatchedqueryalbumcount"},
    {"agmi", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.groupmatchedqueryitemcount"},
    {"agrp", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songgrouping"},
    {"aply", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "daap.databaseplaylists"},
    {"aprm", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.playlistrepeatmode"},
    {"apro", DMAP_KIND_VERSION, DMAP_KIND_NONE, "daap.protocolversion"},
    {"apsm", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.playlistshufflemode"},
    {"apso", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "daap.playlistsongs"},
    {"arif", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "daap.resolveinfo"},
    {"arsv", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "daap.resolve"},
    {"asaa", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songalbumartist"},
    {"asac", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songartworkcount"},
    {"asai", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songalbumid"},
    {"asal", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songalbum"},
    {"asar", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songartist"},
    {"asas", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songalbumuserratingstatus"},
    {"asbk", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.bookmarkable"},
    {"asbo", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songbookmark"},
    {"asbr", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songbitrate"},
    {"asbt", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songbeatsperminute"},
    {"ascd", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songcodectype"},
    {"ascm", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songcomment"},
    {"ascn", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songcontentdescription"},
    {"asco", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songcompilation"},
    {"ascp", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songcomposer"},
    {"ascr", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songcontentrating"},
    {"ascs", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songcodecsubtype"},
    {"asct", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songcategory"},
    {"asda", DMAP_KIND_DATE, DMAP_KIND_NONE, "daap.songdateadded"},
    {"asdb", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songdisabled"},
    {"asdc", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songdisccount"},
    {"asdk", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songdatakind"},
    {"asdm", DMAP_KIND_DATE, DMAP_KIND_NONE, "daap.songdatemodified"},
    {"asdn", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songdiscnumber"},
    {"asdp", DMAP_KIND_DATE, DMAP_KIND_NONE, "daap.songdatepurchased"},
    {"asdr", DMAP_KIND_DATE, DMAP_KIND_NONE, "daap.songdatereleased"},
    {"asdt", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songdescription"},
    {"ased", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songextradata"},
    {"aseq", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songeqpreset"},
    {"ases", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songexcludefromshuffle"},
    {"asfm", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songformat"},
    {"asgn", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songgenre"},
    {"asgp", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songgapless"},
    {"asgr", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.supportsgroups"},
    {"ashp", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songhasbeenplayed"},
    {"askd", DMAP_KIND_DATE, DMAP_KIND_NONE, "daap.songlastskipdate"},
    {"askp", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songuserskipcount"},
    {"asky", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songkeywords"},
    {"aslc", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songlongcontentdescription"},
    {"aslr", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songalbumuserrating"},
    {"asls", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songlongsize"},
    {"aspc", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songuserplaycount"},
    {"aspl", DMAP_KIND_DATE, DMAP_KIND_NONE, "daap.songdateplayed"},
    {"aspu", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songpodcasturl"},
    {"asri", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songartistid"},
    {"asrs", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songuserratingstatus"},
    {"asrv", DMAP_KIND_SIGNED, DMAP_KIND_NONE, "daap.songrelativevolume"},
    {"assa", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.sortartist"},
    {"assc", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.sortcomposer"},
    {"assl", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.sortalbumartist"},
    {"assn", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.sortname"},
    {"assp", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songstoptime"},
    {"assr", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songsamplerate"},
    {"asss", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.sortseriesname"},
    {"asst", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songstarttime"},
    {"assu", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.sortalbum"},
    {"assz", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songsize"},
    {"astc", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songtrackcount"},
    {"astm", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songtime"},
    {"astn", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songtracknumber"},
    {"asul", DMAP_KIND_TEXT, DMAP_KIND_NONE, "daap.songdataurl"},
    {"asur", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songuserrating"},
    {"asvc", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songprimaryvideocodec"},
    {"asyr", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.songyear"},
    {"ated", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "daap.supportsextradata"},
    {"avdb", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "daap.serverdatabases"},
    {"caar", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.availablerepeatstates"},
    {"caas", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.availableshufflestates"},
    {"caci", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "caci"},
    {"cafe", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.fullscreenenabled"},
    {"cafs", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.fullscreen"},
    {"caia", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.isactive"},
    {"cana", DMAP_KIND_TEXT, DMAP_KIND_NONE, "dacp.nowplayingartist"},
    {"cang", DMAP_KIND_TEXT, DMAP_KIND_NONE, "dacp.nowplayinggenre"},
    {"canl", DMAP_KIND_TEXT, DMAP_KIND_NONE, "dacp.nowplayingalbum"},
    {"cann", DMAP_KIND_TEXT, DMAP_KIND_NONE, "dacp.nowplayingname"},
    {"canp", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.nowplayingids"},
    {"cant", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.nowplayingtime"},
    {"capr", DMAP_KIND_VERSION, DMAP_KIND_NONE, "dacp.protocolversion"},
    {"caps", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.playerstate"},
    {"carp", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.repeatstate"},
    {"cash", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.shufflestate"},
    {"casp", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dacp.speakers"},
    {"cast", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.songtime"},
    {"cavc", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.volumecontrollable"},
    {"cave", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.visualizerenabled"},
    {"cavs", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dacp.visualizer"},
    {"ceJC", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.jukebox-client-vote"},
    {"ceJI", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.jukebox-current"},
    {"ceJS", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.jukebox-score"},
    {"ceJV", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.jukebox-vote"},
    {"ceQR", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "com.apple.itunes.playqueue-contents-response"},
    {"ceQa", DMAP_KIND_TEXT, DMAP_KIND_NONE, "com.apple.itunes.playqueue-album"},
    {"ceQg", DMAP_KIND_TEXT, DMAP_KIND_NONE, "com.apple.itunes.playqueue-genre"},
    {"ceQn", DMAP_KIND_TEXT, DMAP_KIND_NONE, "com.apple.itunes.playqueue-name"},
    {"ceQr", DMAP_KIND_TEXT, DMAP_KIND_NONE, "com.apple.itunes.playqueue-artist"},
    {"cmgt", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dmcp.getpropertyresponse"},
    {"cmmk", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmcp.mediakind"},
    {"cmpr", DMAP_KIND_VERSION, DMAP_KIND_NONE, "dmcp.protocolversion"},
    {"cmsr", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmcp.serverrevision"},
    {"cmst", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dmcp.playstatus"},
    {"cmvo", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmcp.volume"},
    {"f\x8D"
     "ch",
     DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.haschildcontainers"},
    {"ipsa", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dpap.iphotoslideshowadvancedoptions"},
    {"ipsl", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dpap.iphotoslideshowoptions"},
    {"mbcl", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dmap.bag"},
    {"mccr", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dmap.contentcodesresponse"},
    {"mcna", DMAP_KIND_TEXT, DMAP_KIND_NONE, "dmap.contentcodesname"},
    {"mcnm", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.contentcodesnumber"},
    {"mcon", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dmap.container"},
    {"mctc", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.containercount"},
    {"mcti", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.containeritemid"},
    {"mcty", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.contentcodestype"},
    {"mdbk", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.databasekind"},
    {"mdcl", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dmap.dictionary"},
    {"mdst", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.downloadstatus"},
    {"meds", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.editcommandssupported"},
    {"miid", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.itemid"},
    {"mikd", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.itemkind"},
    {"mimc", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.itemcount"},
    {"minm", DMAP_KIND_TEXT, DMAP_KIND_NONE, "dmap.itemname"},
    {"mlcl", DMAP_KIND_CONTAINER, DMAP_KIND_CONTAINER, "dmap.listing"},
    {"mlid", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.sessionid"},
    {"mlit", DMAP_KIND_LIST_ITEM, DMAP_KIND_NONE, "dmap.listingitem"},
    {"mlog", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dmap.loginresponse"},
    {"mpco", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.parentcontainerid"},
    {"mper", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.persistentid"},
    {"mpro", DMAP_KIND_VERSION, DMAP_KIND_NONE, "dmap.protocolversion"},
    {"mrco", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.returnedcount"},
    {"mrpr", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.remotepersistentid"},
    {"msal", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.supportsautologout"},
    {"msas", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.authenticationschemes"},
    {"msau", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.authenticationmethod"},
    {"msbr", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.supportsbrowse"},
    {"msdc", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.databasescount"},
    {"msex", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.supportsextensions"},
    {"msix", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.supportsindex"},
    {"mslr", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.loginrequired"},
    {"msma", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.machineaddress"},
    {"msml", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "msml"},
    {"mspi", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.supportspersistentids"},
    {"msqy", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.supportsquery"},
    {"msrs", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.supportsresolve"},
    {"msrv", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dmap.serverinforesponse"},
    {"mstc", DMAP_KIND_DATE, DMAP_KIND_NONE, "dmap.utctime"},
    {"mstm", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.timeoutinterval"},
    {"msto", DMAP_KIND_SIGNED, DMAP_KIND_NONE, "dmap.utcoffset"},
    {"msts", DMAP_KIND_TEXT, DMAP_KIND_NONE, "dmap.statusstring"},
    {"mstt", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.status"},
    {"msup", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.supportsupdate"},
    {"mtco", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.specifiedtotalcount"},
    {"mudl", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dmap.deletedidlisting"},
    {"mupd", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dmap.updateresponse"},
    {"musr", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.serverrevision"},
    {"muty", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dmap.updatetype"},
    {"pasp", DMAP_KIND_TEXT, DMAP_KIND_NONE, "dpap.aspectratio"},
    {"pcmt", DMAP_KIND_TEXT, DMAP_KIND_NONE, "dpap.imagecomments"},
    {"peak", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.photos.album-kind"},
    {"peed", DMAP_KIND_DATE, DMAP_KIND_NONE, "com.apple.itunes.photos.exposure-date"},
    {"pefc", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "com.apple.itunes.photos.faces"},
    {"peki", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "com.apple.itunes.photos.key-image-id"},
    {"pekm", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "com.apple.itunes.photos.key-image"},
    {"pemd", DMAP_KIND_DATE, DMAP_KIND_NONE, "com.apple.itunes.photos.modification-date"},
    {"pfai", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dpap.failureids"},
    {"pfdt", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dpap.filedata"},
    {"pfmt", DMAP_KIND_TEXT, DMAP_KIND_NONE, "dpap.imageformat"},
    {"phgt", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dpap.imagepixelheight"},
    {"picd", DMAP_KIND_DATE, DMAP_KIND_NONE, "dpap.creationdate"},
    {"pifs", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dpap.imagefilesize"},
    {"pimf", DMAP_KIND_TEXT, DMAP_KIND_NONE, "dpap.imagefilename"},
    {"plsz", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dpap.imagelargefilesize"},
    {"ppro", DMAP_KIND_VERSION, DMAP_KIND_NONE, "dpap.protocolversion"},
    {"prat", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dpap.imagerating"},
    {"pret", DMAP_KIND_CONTAINER, DMAP_KIND_NONE, "dpap.retryids"},
    {"pwth", DMAP_KIND_UNSIGNED, DMAP_KIND_NONE, "dpap.imagepixelwidth"},
};

// Derived from the array, so the search range and the count handed out by dmap_code_table follow
// the table when rows are added or removed.
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];
// Stops the build when a row is lost or added unnoticed; a deliberate change of the table must
// change this number too. It checks only the count: a row put in the wrong place still compiles,
// and the binary search may then miss it or its neighbours.
static_assert(kCodeCount == 250);

// Order used by the binary search, and it must match the order of the rows. memcmp compares bytes
// as unsigned values, so capitals come before small letters ("aeCU" before "aeCd") and a byte such
// as 0x8D comes after all ASCII. Only 4 bytes are compared because the code in a buffer has no NUL
// after it.
bool code_less(const dmap_code_entry& entry, const uint8_t* code) {
    return std::memcmp(entry.code, code, 4) < 0;
}

// Plain ASCII ranges, so the answer does not depend on the locale; digits and bytes above 0x7F do
// not count as letters.
bool is_letter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The kind of a code the table does not know: a container when the value starts like a
// field with a letter code whose length fits the value, text when every byte is printable
// (also for no bytes), an unsigned number otherwise.
dmap_kind guess_kind(const uint8_t* value, uint32_t length) {
    // The length test comes first because the other two read the first 8 bytes of the value. With
    // 12 bytes that start "minm" 00 00 00 04, the inner length 4 is below 12 and the value is
    // taken for a container. The text "Helloworld" also starts with four letters, but its next
    // four bytes, "owor", read as a number far above its length of 10, so it goes on to the text
    // test.
    if (length >= kFieldHeader && std::all_of(value, value + 4, is_letter) &&
        dmap_read_u32(value + 4) < length)
        return DMAP_KIND_CONTAINER;
    // A short number made only of printable bytes counts as text here: the single byte 0x41 is
    // reported as "A", while 0x01 falls through to the number case. Zero bytes pass because all_of
    // is true for an empty range.
    if (std::all_of(value, value + length, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; }))
        return DMAP_KIND_TEXT;
    // This is also the answer for binary data of any other size; report() checks the width again
    // and sends, say, a 5-byte value to on_bytes.
    return DMAP_KIND_UNSIGNED;
}

// Widens a signed number of 1, 2 or 4 bytes, held in the low bytes of value, to 32 bits. Other
// widths must not be passed: 0 would give a shift by 32, which is undefined.
int32_t sign_extend(uint32_t value, uint32_t bytes) {
    // Moves the sign bit of the short number up to bit 31, and the arithmetic shift back then
    // copies it downwards. For the 2 bytes FF 38 the shift is 16: 0x0000FF38 becomes 0xFF380000
    // and comes back as -200. For 4 bytes the shift is 0 and the value keeps its bits.
    const uint32_t shift = 32 - 8 * bytes;
    return static_cast<int32_t>(value << shift) >> shift;
}

// One decoding run. fields() and report() call each other, one pair of stack frames per container
// level, which is why the depth is limited.
class decoder {
public:
    // Keeps a reference, not a copy, so the callback record must outlive the decoder.
    explicit decoder(const dmap_callbacks& cb) : cb_(cb) {}

    // Reports the fields in one byte range, in buffer order, and returns 0 only if they fill it
    // exactly. `parent` is the table entry of the container around the range, or null, and `depth`
    // is the level of these fields. Each field is reported before the next header is looked at, so
    // a failure late in the range comes after callbacks for the earlier fields.
    int fields(const uint8_t* bytes, size_t length, const dmap_code_entry* parent, int depth) {
        // A null pointer fails even with length 0. An empty container does not end here, since its
        // value pointer is just past its header; it skips the loop and returns 0.
        if (!bytes) return -1;
        // Fields at level 64 are still read and those at level 65 are refused. The container that
        // holds the refused level has already had its on_container_begin by then.
        if (depth > kDmapMaxDepth) return -1;
        size_t at = 0;
        // `at` never passes length, so this unsigned subtraction cannot wrap; the check in the
        // loop keeps that true for every step.
        while (length - at >= kFieldHeader) {
            const uint8_t* field = bytes + at;
            const uint32_t value_length = dmap_read_u32(field + 4);
            // Compares with what is left instead of adding value_length to `at`, a sum that could
            // wrap where size_t has 32 bits. In a 20-byte buffer the first field may claim at most
            // 20 - 0 - 8 = 12 bytes; 13 ends the walk before the value is touched.
            if (value_length > length - at - kFieldHeader) return -1;
            // Passes a failure from any depth straight up, so no sibling after a broken container
            // is reported.
            if (report(field, value_length, parent, depth) != 0) return -1;
            at += kFieldHeader + value_length;
        }
        // Fewer than 8 bytes cannot hold a header. If a 23-byte range starts with a field of 8 +
        // 12 bytes, 3 bytes remain, the loop stops at 20 and the result is -1, though that field
        // has been reported.
        return at == length ? 0 : -1;
    }

private:
    // Reports one field whose header and value are known to lie inside the buffer; fields() must
    // have checked the length first. Returns -1 only when the content of a container fails.
    int report(const uint8_t* field, uint32_t length, const dmap_code_entry* parent, int depth) {
        const uint8_t* value = field + kFieldHeader;
        // The code in the buffer is followed directly by the length bytes, so it is copied to get
        // a terminator. The copy lives on this stack frame and, for an unknown code, serves as the
        // name as well; a callback that wants to keep either text must copy it.
        char code[5];
        std::memcpy(code, field, 4);
        code[4] = 0;
        const dmap_code_entry* entry = dmap_find_code(field);
        const char* name = entry ? entry->name : code;
        // The table decides the kind but not the width, so the cases below still test the length.
        // An unknown code leaves entry null, and then the guess rests on the value bytes alone.
        dmap_kind kind = entry ? entry->kind : guess_kind(value, length);
        // Only the table yields this kind, for "mlit". Directly inside "abal" the items are plain
        // text, because that row's list-item kind is text; inside "mlcl" they are containers.
        // Without a parent, or with one that sets no item kind, an item is read as a container.
        // This must be settled before the switch, which has no case for list items.
        if (kind == DMAP_KIND_LIST_ITEM)
            kind = parent && parent->list_item_kind != DMAP_KIND_NONE ? parent->list_item_kind
                                                                      : DMAP_KIND_CONTAINER;
        void* ctx = cb_.user_context;
        switch (kind) {
            case DMAP_KIND_UNSIGNED:
                // These three widths share one 32-bit callback, so the receiver does not learn how
                // wide the field was. An absent callback drops the event here; it does not fall
                // back to another callback.
                if (length == 1 || length == 2 || length == 4) {
                    if (cb_.on_unsigned32) cb_.on_unsigned32(ctx, code, name, read_be(value, length));
                } else if (length == 8) {
                    if (cb_.on_unsigned64) cb_.on_unsigned64(ctx, code, name, dmap_read_u64(value));
                } else {
                    // A width that is no number, such as 0, 3 or 16 bytes, is not an error: the
                    // raw bytes are handed on and the walk continues.
                    bytes(code, name, value, length);
                }
                break;
            case DMAP_KIND_SIGNED:
                if (length == 1 || length == 2 || length == 4) {
                    // The value is first read as unsigned and then extended by its own width.
                    // Without that step the single byte 0xFF would arrive as 255 instead of -1.
                    if (cb_.on_signed32)
                        cb_.on_signed32(ctx, code, name, sign_extend(read_be(value, length), length));
                } else if (length == 8) {
                    // The value already fills all 64 bits, so the cast alone gives the sign: eight
                    // bytes of 0xFF become -1.
                    if (cb_.on_signed64)
                        cb_.on_signed64(ctx, code, name, static_cast<int64_t>(dmap_read_u64(value)));
                } else {
                    bytes(code, name, value, length);
                }
                break;
            case DMAP_KIND_TEXT:
                // Points straight into the caller's buffer and has no NUL at its end, so the
                // receiver must go by length. An empty text is still reported, with length 0. The
                // encoding is not checked.
                if (cb_.on_text) cb_.on_text(ctx, code, name, reinterpret_cast<const char*>(value), length);
                break;
            case DMAP_KIND_BYTES:
                bytes(code, name, value, length);
                break;
            // Reads only the first 4 bytes; a longer value is accepted and the rest ignored.
            case DMAP_KIND_DATE:
                // A date shorter than its 4 bytes carries no time: it is skipped.
                if (length >= 4 && cb_.on_date) cb_.on_date(ctx, code, name, dmap_read_u32(value));
                break;
            // Versions have no callback of their own and arrive through on_text, formatted as
            // major.minor: the bytes 00 03 00 0C give "3.12". A value under 4 bytes is dropped
            // without an event, and bytes after the fourth are ignored.
            case DMAP_KIND_VERSION:
                if (length >= 4 && cb_.on_text) {
                    // The longest result is "65535.65535", 11 characters and a NUL, so 16 bytes
                    // are enough and n is the true text length. The text is on the stack and gone
                    // once this case ends.
                    char text[16];
                    const int n = std::snprintf(text, sizeof text, "%u.%u", tvn::load_be16(value),
                                                tvn::load_be16(value + 2));
                    cb_.on_text(ctx, code, name, text, static_cast<size_t>(n));
                }
                break;
            case DMAP_KIND_CONTAINER:
                // Begin comes before the events of the content and end after them, so a receiver
                // can track nesting with a counter or a stack.
                if (cb_.on_container_begin) cb_.on_container_begin(ctx, code, name);
                // `entry` becomes the parent of the inner fields, and it is null for a container
                // of unknown code. On failure the end callback is skipped for this container and
                // for those around it, so a receiver that keeps a stack must clear it itself when
                // decoding returns -1.
                if (fields(value, length, entry, depth + 1) != 0) return -1;
                if (cb_.on_container_end) cb_.on_container_end(ctx, code, name);
                break;
            // With parents from the built-in table no field gets here: no row has kind NONE, and
            // list items were resolved above.
            default:
                break;
        }
        // Callback results are not looked at, so a receiver cannot stop the walk; a dropped or
        // skipped field counts as success too.
        return 0;
    }

    // Shared by opaque fields and by numbers of unusual width. In fields() the parameter named
    // bytes hides this method, so it can be called by its plain name only from elsewhere in the
    // class.
    void bytes(const char* code, const char* name, const uint8_t* value, uint32_t length) {
        if (cb_.on_bytes) cb_.on_bytes(cb_.user_context, code, name, value, length);
    }

    // Reads 1 to 4 big-endian bytes so that one call serves every 32-bit width. More than 4 would
    // push the leading bytes out of the result, and the callers test the width first.
    static uint32_t read_be(const uint8_t* value, uint32_t length) {
        uint32_t v = 0;
        // Each step moves the earlier bytes up by 8 bits and puts the next one below them: 01 2C
        // gives 1, then 1 * 256 + 44 = 300.
        for (uint32_t i = 0; i < length; ++i)
            v = v << 8 | value[i];
        return v;
    }

    // Refers to the caller's record; the methods test each function pointer before calling it,
    // since any of them may be null.
    const dmap_callbacks& cb_;
};

}  // namespace

// With no parent, an "mlit" at the top level is read as a container.
int dmap_decode(const dmap_callbacks* callbacks, const uint8_t* bytes, size_t length) {
    return dmap_decode_fields(callbacks, bytes, length, nullptr);
}

int dmap_decode_fields(const dmap_callbacks* callbacks, const uint8_t* bytes, size_t length,
                       const dmap_code_entry* parent) {
    // Must come before the dereference below; a null byte pointer is caught later, in fields().
    if (!callbacks) return -1;
    // The decoder is a temporary that lasts for this one call. Depth starts at 1 whatever the
    // parent is, so nesting is counted from this buffer and not from the container it may have
    // been taken from.
    return decoder(*callbacks).fields(bytes, length, parent, 1);
}

// Needs 4 readable bytes at a non-null `code`, with no terminator. The result points into the
// constant table, so it stays valid for the whole run and must not be freed.
const dmap_code_entry* dmap_find_code(const uint8_t* code) {
    if (!code) return nullptr;
    const dmap_code_entry* end = kCodes + kCodeCount;
    const dmap_code_entry* it = std::lower_bound(kCodes, end, code, code_less);
    // lower_bound gives the first row not below the code, which need not be a match: "abam" lands
    // on "abar", and a code after the last row gives end. The end test must come first, as there
    // is no row there to compare with.
    return it != end && std::memcmp(it->code, code, 4) == 0 ? it : nullptr;
}

// A null code needs no test here, because dmap_find_code turns it into a null entry.
const char* dmap_code_name(const uint8_t* code) {
    const dmap_code_entry* entry = dmap_find_code(code);
    return entry ? entry->name : nullptr;
}

// The table has no closing marker row, so a caller that walks it needs the count; a null `count`
// is allowed for one that wants only the pointer.
const dmap_code_entry* dmap_code_table(size_t* count) {
    if (count) *count = kCodeCount;
    return kCodes;
}

// Takes no length and checks none: the caller must make sure that 4 bytes are readable. fields()
// does so through its header test, and the date case through length >= 4.
uint32_t dmap_read_u32(const uint8_t* bytes) {
    return tvn::load_be32(bytes);
}

// As above but with 8 bytes; report() calls it only for a length of exactly 8.
uint64_t dmap_read_u64(const uint8_t* bytes) {
    return tvn::load_be64(bytes);
}

// Written out separately from the text below, with nothing to tie the two together, so both must
// be changed at once.
int dmap_version_number() {
    return 1002000;
}

const char* dmap_version_text() {
    return "1.2.0";
}
