-- Sample articles for scripts/demo, loaded afresh on every start so that
-- "today" is always the day the demo runs.
--
-- Today's articles get ages from minutes to hours before now. An age that would
-- reach back past today's midnight is moved to just after it, so early
-- in the day every one of them still shows on the home page. Articles with ids
-- below 1000 are from earlier days: the home page leaves them out, but their
-- pages are reachable by /id/slug.
--
-- source_id: 1 klix, 2 srpskainfo, 3 bljesak; 7 is a portal the site has no
-- label for.

\set ON_ERROR_STOP on
-- today: the date whose articles the home page lists (psql -v today=YYYY-MM-DD);
-- the server's current date when not given.
\if :{?today}
\else
  select current_date::text as today \gset
\endif

-- The table itself comes from schema/articles.sql: scripts/demo drops the old
-- one and sends that file and this one to psql as one transaction.
alter table articles owner to quellbrook;

create temporary table sample (
  id           bigint,
  age          interval,
  source_id    bigint,
  title        text,
  slug         text,
  original_url text,
  content      text
) on commit drop;

insert into sample values
(1014, '3 minutes', 1,
 'Sarajevo dobija novu tramvajsku liniju do Vogošće, radovi počinju na proljeće',
 'sarajevo-dobija-novu-tramvajsku-liniju-do-vogosce',
 'https://www.klix.ba/vijesti/bih/sarajevo-dobija-novu-tramvajsku-liniju-do-vogosce/261221001',
 E'Vlada Kantona Sarajevo usvojila je danas projekt produženja tramvajske pruge od Ilidže prema Vogošći, a prvi radovi trebali bi početi u martu.\n\nNova dionica duga je nešto više od devet kilometara i imat će jedanaest stajališta. Prema procjenama resornog ministarstva, putovanje od Vogošće do centra grada trajat će oko 25 minuta.\n\nIz Ministarstva saobraćaja poručuju da će tokom radova biti uvedene privremene autobuske linije kako bi se izbjegle gužve.'),
(1013, '11 minutes', 3,
 'Mostar: Stari most ove godine posjetilo rekordnih milion turista',
 'mostar-stari-most-rekordnih-milion-turista',
 'https://www.bljesak.info/vijesti/mostar/stari-most-rekordnih-milion-turista/412233',
 E'Turistička zajednica Hercegovačko-neretvanskog kantona objavila je da je Stari most u ovoj godini posjetilo više od milion ljudi, što je najviše do sada.\n\nNajviše gostiju stiglo je iz Turske, Hrvatske i Njemačke, a sve je više i posjetilaca iz Azije.\n\nUgostitelji u Starom gradu kažu da je sezona trajala gotovo do decembra.'),
(1012, '27 minutes', 2,
 'Banjaluka: Počela izgradnja novog mosta preko Vrbasa',
 'banjaluka-pocela-izgradnja-novog-mosta-preko-vrbasa',
 'https://srpskainfo.com/banjaluka-pocela-izgradnja-novog-mosta-preko-vrbasa/',
 E'U Banjaluci je jutros svečano označen početak izgradnje novog mosta preko Vrbasa, koji će povezati naselja Česma i Borik.\n\nMost će imati po dvije saobraćajne trake u oba smjera, biciklističku stazu i široke trotoare.\n\nRok za završetak radova je osamnaest mjeseci, a vrijednost investicije je oko 14 miliona KM.'),
(1011, '48 minutes', 7,
 'Cijene goriva od ponedjeljka niže za nekoliko feninga',
 'cijene-goriva-od-ponedjeljka-nize',
 'https://www.primjer-portal.ba/ekonomija/cijene-goriva-od-ponedjeljka-nize',
 E'Vozači u Bosni i Hercegovini od ponedjeljka bi trebali plaćati nešto niže cijene goriva, najavljuju distributeri.\n\nLitar eurodizela mogao bi pojeftiniti za pet do osam feninga, dok se za benzin očekuje manje smanjenje.'),
(1010, '1 hour 5 minutes', 1,
 'Zimska služba spremna: Na putevima u BiH radi više od 300 mašina',
 'zimska-sluzba-spremna-na-putevima-radi-vise-od-300-masina',
 'https://www.klix.ba/vijesti/bih/zimska-sluzba-spremna/261221002',
 E'Nakon najave snijega za naredne dane, putarska preduzeća u oba entiteta poručuju da su spremna za zimu.\n\nNa terenu je više od 300 mašina, a skladišta soli i rizle su puna.\n\nVozačima se savjetuje da ne kreću na put bez zimske opreme i da prate stanje na putevima.'),
(1009, '2 hours 20 minutes', 3,
 'Počinje sezona na Blidinju, staze otvorene već ovog vikenda',
 'pocinje-sezona-na-blidinju-staze-otvorene-ovog-vikenda',
 'https://www.bljesak.info/sport/ostali-sportovi/pocinje-sezona-na-blidinju/412198',
 E'Ski-centar Blidinje otvara sezonu ovog vikenda, nakon što je posljednjih dana palo više od pola metra snijega.\n\nDnevna karta košta 35 KM, a djeca do sedam godina skijaju besplatno.\n\nIz ski-centra poručuju da su staze uređene i da su sve žičare prošle tehnički pregled.'),
(1008, '3 hours 40 minutes', 2,
 'Trebinje domaćin regionalnog festivala vina i maslinovog ulja',
 'trebinje-domacin-festivala-vina-i-maslinovog-ulja',
 'https://srpskainfo.com/trebinje-domacin-festivala-vina-i-maslinovog-ulja/',
 E'Više od sedamdeset proizvođača iz regiona predstavit će se ovog vikenda na festivalu vina i maslinovog ulja u Trebinju.\n\nPosjetioci će moći degustirati vina iz Hercegovine, Dalmacije i Crne Gore, a organizovane su i radionice za mlade vinare.'),
(1007, '5 hours', 1,
 'Studenti iz Tuzle razvili aplikaciju za praćenje kvaliteta zraka',
 'studenti-iz-tuzle-razvili-aplikaciju-za-kvalitet-zraka',
 'https://www.klix.ba/scitech/studenti-iz-tuzle-razvili-aplikaciju/261221003',
 E'Grupa studenata Fakulteta elektrotehnike u Tuzli napravila je mobilnu aplikaciju koja u stvarnom vremenu prikazuje kvalitet zraka u gradu.\n\nPodaci stižu sa petnaest senzora koje su studenti sami sastavili i postavili na zgrade škola i mjesnih zajednica.\n\n„Željeli smo da svako može provjeriti kakav zrak udiše prije nego što izađe iz kuće”, kaže jedan od autora.'),
(1006, '6 hours 30 minutes', 3,
 'HŠK Zrinjski pobijedio u derbiju i preuzeo vrh tabele',
 'zrinjski-pobijedio-u-derbiju-i-preuzeo-vrh-tabele',
 'https://www.bljesak.info/sport/nogomet/zrinjski-pobijedio-u-derbiju/412150',
 E'Nogometaši Zrinjskog slavili su u derbiju kola rezultatom 2:1 i preuzeli prvo mjesto na tabeli.\n\nOdlučujući gol postignut je u posljednjim minutama utakmice, nakon brzog kontranapada.\n\nNaredne sedmice Zrinjski gostuje kod jednog od glavnih konkurenata za naslov.'),
(1005, '8 hours', 2,
 'Doboj: Otvoren novi dječiji vrtić za 120 mališana',
 'doboj-otvoren-novi-djeciji-vrtic',
 'https://srpskainfo.com/doboj-otvoren-novi-djeciji-vrtic/',
 E'U Doboju je danas otvoren novi dječiji vrtić u koji će biti upisano 120 djece.\n\nObjekat ima šest radnih soba, salu za fizičko i veliko dvorište sa igralištem.\n\nIz gradske uprave kažu da će upis biti otvoren do kraja mjeseca.'),
(1004, '10 hours 15 minutes', 1,
 'Zenica: Gradsko pozorište najavilo bogat program za praznike',
 'zenica-gradsko-pozoriste-najavilo-program-za-praznike',
 'https://www.klix.ba/magazin/kultura/zenica-gradsko-pozoriste-program/261221004',
 E'Bosansko narodno pozorište Zenica pripremilo je za praznične dane dvije premijere i niz predstava za djecu.\n\nKarte su već u prodaji, a za učenike i penzionere vrijede popusti.'),
(1003, '13 hours', 7,
 'Bihać: Una ove zime bez poplava, vodostaj stabilan',
 'bihac-una-ove-zime-bez-poplava',
 'https://www.primjer-portal.ba/drustvo/bihac-una-ove-zime-bez-poplava',
 E'Hidrometeorološki zavod saopćio je da je vodostaj Une kod Bihaća stabilan i da za sada nema opasnosti od izlijevanja.\n\nStanovnicima uz rijeku ipak se preporučuje da prate upozorenja civilne zaštite.'),
(1002, '17 hours', 1,
 'Prognoza: Hladno i suho do kraja sedmice, snijeg od nedjelje',
 'prognoza-hladno-i-suho-snijeg-od-nedjelje',
 'https://www.klix.ba/vijesti/bih/prognoza-hladno-i-suho/261221005',
 E'Do kraja sedmice u Bosni i Hercegovini bit će pretežno sunčano i hladno, s jutarnjim temperaturama do minus osam stepeni.\n\nU nedjelju se očekuje naoblačenje i snijeg, najprije na zapadu zemlje.\n\nMeteorolozi savjetuju oprez u saobraćaju zbog poledice u jutarnjim satima.'),
(1001, '21 hours', 3,
 'Široki Brijeg: Otvorena nova biblioteka s dječijim odjelom',
 'siroki-brijeg-otvorena-nova-biblioteka',
 'https://www.bljesak.info/kultura/siroki-brijeg-otvorena-nova-biblioteka/412101',
 E'Gradska biblioteka u Širokom Brijegu preselila se u novi prostor s čitaonicom, dječijim odjelom i salom za predavanja.\n\nFond biblioteke obogaćen je s više od tri hiljade novih naslova.'),
(906, '1 day 3 hours', 1,
 'Vijeće ministara usvojilo prijedlog budžeta institucija za narednu godinu',
 'vijece-ministara-usvojilo-prijedlog-budzeta',
 'https://www.klix.ba/vijesti/bih/vijece-ministara-usvojilo-prijedlog-budzeta/261220001',
 E'Vijeće ministara BiH usvojilo je na jučerašnjoj sjednici prijedlog budžeta institucija za narednu godinu.\n\nPrijedlog sada ide u parlamentarnu proceduru, a očekuje se da će o njemu poslanici raspravljati do kraja januara.'),
(905, '2 days 5 hours', 2,
 'Bijeljina: Završena obnova gradskog parka',
 'bijeljina-zavrsena-obnova-gradskog-parka',
 'https://srpskainfo.com/bijeljina-zavrsena-obnova-gradskog-parka/',
 E'Obnova gradskog parka u Bijeljini završena je nakon šest mjeseci radova.\n\nPostavljena je nova rasvjeta, klupe i dječije igralište, a zasađeno je i više od dvjesta stabala.'),
(904, '3 days 2 hours', 3,
 'Čapljina: Mladi poljoprivrednici dobili poticaje za plastenike',
 'capljina-mladi-poljoprivrednici-poticaji-za-plastenike',
 'https://www.bljesak.info/vijesti/capljina-mladi-poljoprivrednici-poticaji/411870',
 E'Trideset mladih poljoprivrednika iz Čapljine dobilo je poticaje za izgradnju plastenika.\n\nGrad je za ovu namjenu izdvojio 150.000 KM, a program će biti nastavljen i naredne godine.'),
(903, '9 days', 7,
 'Travnik: Stari grad dobija novu rasvjetu',
 'travnik-stari-grad-dobija-novu-rasvjetu',
 'https://www.primjer-portal.ba/kultura/travnik-stari-grad-nova-rasvjeta',
 E'Tvrđava u Travniku uskoro će dobiti novu, štedljivu rasvjetu koja će je noću osvjetljavati iz svih pravaca.\n\nRadovi bi trebali biti završeni prije Nove godine.'),
(902, '24 days', 1,
 'Sarajevo Film Festival objavio datume sljedećeg izdanja',
 'sarajevo-film-festival-objavio-datume',
 'https://www.klix.ba/magazin/kultura/sff-objavio-datume/261127001',
 E'Sarajevo Film Festival objavio je datume svog sljedećeg izdanja, koje će se održati u avgustu.\n\nPrijave filmova otvorene su do kraja aprila.');

-- Today's ages are capped at the midnight that begins `today`, plus the id in
-- seconds so that capped articles keep their order.
insert into articles (id, title, content, slug, original_url, source_id, created_at)
select id, title, content, slug, original_url, source_id,
       case when id >= 1000
            then greatest(now() - age, :'today'::timestamptz + (id - 1000) * interval '1 second')
            else now() - age
       end
from sample;
